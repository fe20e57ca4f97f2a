#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/BeastHTTPTransport.h"
#include "VeltoCore/Cloud/NetworkTransportError.h"
#include "VeltoCore/Crypto/Digests.h"
#include "doubles/TestCloudService.h"
#include "support/EngineLoop.h"

namespace velto {
namespace {

using velto::testing::TestCloudService;
using nlohmann::json;
using Failure = NetworkTransportError::Case;

const std::string httpHostDevice(32, 'a');

struct HTTPTransportTest : ::testing::Test {
    TestCloudService service;
    EngineLoop loop;
    std::unique_ptr<BeastHTTPTransport> transport = std::make_unique<BeastHTTPTransport>(loop.executor(), service.options());

    HTTPTransportTest() { service.addToken("host-token", httpHostDevice); }

    HTTPRequest request(const std::string& pathAndQuery, const std::string& method = "GET") {
        HTTPRequest request;
        request.url = boost::urls::url(service.baseURL() + pathAndQuery);
        request.method = method;
        request.headers.set("Authorization", "Bearer host-token");
        return request;
    }

    HTTPAnswer send(HTTPRequest request) { return loop.await(transport->send(std::move(request))); }

    std::optional<Failure> failureOf(HTTPRequest request) {
        try {
            send(std::move(request));
        } catch (const NetworkTransportError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }

    void script(const json& answer) {
        auto command = answer;
        command["op"] = "http";
        service.command(command);
    }

    int connections() { return service.command({{"op", "connections"}})["connections"].get<int>(); }
    json requests() { return service.command({{"op", "requests"}})["requests"]; }
};

TEST_F(HTTPTransportTest, EveryStatusIsReturnedAsAnAnswer) {
    struct Case {
        int status;
        std::string body;
    };
    for (const auto& scenario : std::vector<Case>{{200, R"({"signedOut":true})"},
                                                  {401, R"({"error":"unauthorized"})"},
                                                  {403, R"({"error":"forbidden"})"},
                                                  {409, R"({"error":"device_owned"})"},
                                                  {503, ""}}) {
        SCOPED_TRACE(scenario.status);
        script({{"path", "/v1/signout"}, {"status", scenario.status}, {"body", scenario.body}});
        auto answer = send(request("/v1/signout", "POST"));
        EXPECT_EQ(answer.response.statusCode, scenario.status);
        EXPECT_EQ(stringOf(answer.data), scenario.body);
        EXPECT_EQ(answer.response.headers.value("Content-Type"), "application/json");
        EXPECT_EQ(answer.response.url->buffer(), service.baseURL() + "/v1/signout");
    }
}

TEST_F(HTTPTransportTest, RequestArrivesWithItsMethodQueryHeadersAndBody) {
    auto post = request("/v1/authorization?peerDeviceID=" + httpHostDevice + "&sessionID=s-1", "POST");
    post.headers.set("Content-Type", "application/json");
    post.body = bytesOf(R"({"x":1})");
    send(post);
    auto seen = requests().at(0);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["target"], "/v1/authorization?peerDeviceID=" + httpHostDevice + "&sessionID=s-1");
    EXPECT_EQ(seen["authorization"], "Bearer host-token");
    EXPECT_EQ(seen["body"], R"({"x":1})");
}

TEST_F(HTTPTransportTest, CannedAccountEndpointsCheckTheBearerToken) {
    auto devices = send(request("/v1/devices"));
    EXPECT_EQ(devices.response.statusCode, 200);
    EXPECT_EQ(json::parse(stringOf(devices.data))["devices"].at(0)["deviceID"], httpHostDevice);

    auto stranger = request("/v1/devices");
    stranger.headers.set("Authorization", "Bearer unknown");
    EXPECT_EQ(send(stranger).response.statusCode, 401);
}

TEST_F(HTTPTransportTest, RedirectIsReturnedNotFollowed) {
    script({{"path", "/v1/devices"}, {"status", 302}, {"location", "https://elsewhere.velto.test/v1/devices"}});
    auto answer = send(request("/v1/devices"));
    EXPECT_EQ(answer.response.statusCode, 302);
    EXPECT_EQ(answer.response.headers.value("Location"), "https://elsewhere.velto.test/v1/devices");
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HTTPTransportTest, BodyOverTheRequestsLimitFailsTheCall) {
    // The account calls keep the default; a download asks for what it expects.
    constexpr std::size_t byDefault = HTTPRequest::defaultMaxBodyBytes, package = 3 * 1024 * 1024 + 5;
    auto large = request("/packages/p.deb");
    large.maxBodyBytes = package;
    struct Case {
        HTTPRequest request;
        std::size_t served;
        std::optional<Failure> failure;
    };
    for (const auto& scenario : std::vector<Case>{{request("/v1/ice"), byDefault, std::nullopt},
                                                  {request("/v1/ice"), byDefault + 1, Failure::tooLarge},
                                                  {large, package, std::nullopt},
                                                  {large, package + 1, Failure::tooLarge}}) {
        SCOPED_TRACE(std::string(scenario.request.url->path()) + " " + std::to_string(scenario.served));
        script({{"path", std::string(scenario.request.url->path())}, {"bodyBytes", scenario.served}});
        if (scenario.failure) {
            EXPECT_EQ(failureOf(scenario.request), scenario.failure);
        } else {
            EXPECT_EQ(send(scenario.request).data, Bytes(scenario.served, 'x'));
        }
    }
}

TEST_F(HTTPTransportTest, SlowAnswerRunsIntoTheRequestsTimeOut) {
    script({{"path", "/v1/ice"}, {"delayMs", 10000}});
    auto slow = request("/v1/ice");
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failureOf(slow), Failure::timedOut);
}

// A server that takes the connection and then reads nothing: once the socket's buffers are
// full the body cannot be sent, and the request's time-out ends that too.
TEST_F(HTTPTransportTest, AServerThatStopsReadingRunsIntoTheRequestsTimeOut) {
    service.command({{"op", "stallReads"}, {"stall", true}});
    auto stuck = request("/v1/signin", "POST");
    stuck.body = Bytes(std::size_t{32} << 20, 'x');
    stuck.timeout = std::chrono::milliseconds(1000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(stuck), Failure::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    service.command({{"op", "stallReads"}, {"stall", false}});
    EXPECT_TRUE(requests().empty());
}

TEST_F(HTTPTransportTest, UnsafeRequestsAreRefusedBeforeAnyConnection) {
    auto plain = request("/v1/devices");
    plain.url = boost::urls::url(service.baseURL("http") + "/v1/devices");
    EXPECT_EQ(failureOf(plain), Failure::insecureAddress);

    auto injected = request("/v1/devices");
    injected.headers.set("Authorization", "Bearer host-token\r\nX-Injected: 1");
    EXPECT_EQ(failureOf(injected), Failure::invalidRequest);

    EXPECT_EQ(connections(), 0);
}

TEST_F(HTTPTransportTest, CertificateFromAnotherAuthorityIsRefused) {
    auto options = service.options();
    options.certificateAuthorities = velto::testing::TestCertificateAuthority::make(TestCloudService::hostName).certificatePEM;
    transport = std::make_unique<BeastHTTPTransport>(loop.executor(), options);
    EXPECT_EQ(failureOf(request("/v1/devices")), Failure::tls);
    EXPECT_TRUE(requests().empty());
}

TEST_F(HTTPTransportTest, DestroyingTheTransportCancelsRequestsInFlight) {
    script({{"path", "/v1/ice"}, {"delayMs", 10000}});
    auto pending = boost::asio::co_spawn(loop.executor(), transport->send(request("/v1/ice")), boost::asio::use_future);
    while (requests().empty()) std::this_thread::yield();
    transport.reset();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    try {
        pending.get();
        ADD_FAILURE() << "answered after the transport was destroyed";
    } catch (const NetworkTransportError& error) {
        EXPECT_EQ(error.errorCase(), Failure::cancelled);
    }
}

// The browser sign-in as a scripted browser goes through it: the authorization page posts its
// answer to the service's return page, which sends the browser back to the host; the account
// server then takes the identity token with its raw nonce.
TEST_F(HTTPTransportTest, BrowserSignInReturnsToTheHostWithATokenTheAccountServerTakes) {
    const std::string rawNonce = "6e6f6e6365";
    const std::string nonce = hexString(sha256(bytesOf(rawNonce)));
    boost::urls::url authorize(service.baseURL() + "/auth/authorize");
    authorize.params().append({"client_id", "dev.velto.host.signin"});
    authorize.params().append({"redirect_uri", service.baseURL() + "/signin/apple/return"});
    authorize.params().append({"response_type", "code id_token"});
    authorize.params().append({"response_mode", "form_post"});
    authorize.params().append({"state", "state-1"});
    authorize.params().append({"nonce", nonce});
    HTTPRequest page;
    page.url = authorize;
    auto html = stringOf(send(page).data);

    std::smatch action;
    ASSERT_TRUE(std::regex_search(html, action, std::regex("action=\"([^\"]+)\"")));
    std::string form;
    std::regex field("name=\"([^\"]+)\" value=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), field); it != std::sregex_iterator(); ++it) {
        form += (form.empty() ? "" : "&") + (*it)[1].str() + "=" + (*it)[2].str();
    }
    HTTPRequest post;
    post.url = boost::urls::url(action[1].str());
    post.method = "POST";
    post.headers.set("Content-Type", "application/x-www-form-urlencoded");
    post.body = bytesOf(form);
    auto back = send(post);
    ASSERT_EQ(back.response.statusCode, 303);
    boost::urls::url callback(*back.response.headers.value("Location"));
    EXPECT_EQ(callback.scheme(), "morrowglint-host");
    EXPECT_EQ(callback.host(), "signin");
    EXPECT_EQ((*callback.params().find("state")).value, "state-1");
    auto identityToken = (*callback.params().find("id_token")).value;

    auto signIn = request("/v1/signin", "POST");
    signIn.headers.remove("Authorization");
    signIn.body = bytesOf(json({{"identityToken", identityToken}, {"rawNonce", rawNonce}, {"proof", "AAAA"},
                                {"device", {{"kind", "host"}, {"name", "Desk"}, {"publicKey", "AAAA"}}}})
                              .dump());
    auto signedIn = send(signIn);
    ASSERT_EQ(signedIn.response.statusCode, 200);
    EXPECT_TRUE(json::parse(stringOf(signedIn.data)).contains("sessionToken"));

    // A refusal at the authorization page comes back as the callback's error.
    service.command({{"op", "authorize"}, {"error", "user_cancelled_authorize"}});
    html = stringOf(send(page).data);
    EXPECT_NE(html.find("name=\"error\" value=\"user_cancelled_authorize\""), std::string::npos);
    EXPECT_EQ(html.find("id_token"), std::string::npos);
}

}  // namespace
}  // namespace velto
