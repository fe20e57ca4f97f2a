#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "VeltoCore/Cloud/AccountClient.h"
#include "VeltoCore/Cloud/RecordingHTTPTransport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Identity/DeviceSignature.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Support/Base64.h"
#include "support/EngineLoop.h"

namespace velto {
namespace {

const std::string peerHex = "0123456789abcdef0123456789abcdef";
const std::string sessionText = "4a1c7f0e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

class FailingSigner final : public DeviceSigner {
public:
    const Bytes& publicKey() const override { return key_; }
    Bytes signature(ByteView) const override { throw std::runtime_error("the keyring is locked"); }

private:
    Bytes key_ = Bytes(65, 4);
};

struct AccountClientTest : ::testing::Test {
    EngineLoop loop;
    std::shared_ptr<RecordingHTTPTransport> transport = std::make_shared<RecordingHTTPTransport>();
    std::shared_ptr<SoftwareDeviceSigner> signer = std::make_shared<SoftwareDeviceSigner>();

    AccountClient client(std::string_view base = "https://api.example.net/prefix/") {
        return AccountClient(boost::urls::url(base), transport);
    }
    DeviceRegistration registration() const { return {DeviceKind::host, "Desk", signer->publicKey()}; }

    template <class T>
    T await(boost::asio::awaitable<T> operation) {
        return loop.await(std::move(operation));
    }
    // The error an operation ends with; fails the test when it succeeds or throws another type.
    template <class T>
    std::optional<AccountClientError> errorOf(boost::asio::awaitable<T> operation) {
        try {
            await(std::move(operation));
        } catch (const AccountClientError& error) {
            return error;
        }
        ADD_FAILURE() << "expected an AccountClientError";
        return std::nullopt;
    }
    HTTPRequest onlyRequest() {
        auto requests = transport->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? HTTPRequest{} : requests.front();
    }
};

constexpr const char* signInAnswer =
    R"({"accountID":"acct-1","deviceID":"0123456789abcdef0123456789abcdef","sessionToken":"tok-new"})";
constexpr const char* authorizationAnswer =
    R"({"authorized":true,"admissionExpiresAt":"2026-12-17T01:05:00Z","revalidateAfterSeconds":60,"extra":1})";
constexpr const char* iceAnswer =
    R"({"iceServers":[{"urls":["stun:a.example.net:3478","stun:b.example.net:3478"]},)"
    R"({"urls":["turn:t.example.net:3478"],"username":"u","credential":"c"}],"ttlSeconds":600})";

// One row per endpoint: what the client sends for one call, and that the answer comes back.
struct EndpointCase {
    const char* name;
    std::function<boost::asio::awaitable<void>(const AccountClient&, std::shared_ptr<SoftwareDeviceSigner>)> call;
    const char* answerPath;
    const char* answer;
    const char* method;
    const char* url;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
    bool hasBody;
};

template <class T>
boost::asio::awaitable<void> discard(boost::asio::awaitable<T> operation) {
    co_await std::move(operation);
}

TEST_F(AccountClientTest, EachEndpointSendsItsMethodPathQueryBearerAndBody) {
    const std::vector<EndpointCase> cases = {
        {"signIn",
         [](const AccountClient& c, std::shared_ptr<SoftwareDeviceSigner> s) {
             return discard(c.signIn("id.token", "raw", std::nullopt, {DeviceKind::host, "Desk", s->publicKey()}, s));
         },
         "/prefix/v1/signin", signInAnswer, "POST", "https://api.example.net/prefix/v1/signin", std::nullopt,
         "application/json", true},
        {"devices", [](const AccountClient& c, auto) { return discard(c.devices("tok")); }, "/prefix/v1/devices",
         R"({"devices":[]})", "GET", "https://api.example.net/prefix/v1/devices", "Bearer tok", std::nullopt, false},
        {"authorization with both identifiers",
         [](const AccountClient& c, auto) {
             return discard(c.authorization("tok", DeviceID::make(peerHex), sessionText));
         },
         "/prefix/v1/authorization", authorizationAnswer, "GET",
         "https://api.example.net/prefix/v1/authorization?peerDeviceID=0123456789abcdef0123456789abcdef&sessionID="
         "4a1c7f0e-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
         "Bearer tok", std::nullopt, false},
        {"authorization with neither",
         [](const AccountClient& c, auto) { return discard(c.authorization("tok", std::nullopt, std::nullopt)); },
         "/prefix/v1/authorization", authorizationAnswer, "GET", "https://api.example.net/prefix/v1/authorization",
         "Bearer tok", std::nullopt, false},
        {"deleteAccount", [](const AccountClient& c, auto) { return discard(c.deleteAccount("tok")); },
         "/prefix/v1/account", R"({"deleted":true,"appleRevoked":false})", "DELETE",
         "https://api.example.net/prefix/v1/account", "Bearer tok", std::nullopt, false},
        {"revokeDevice", [](const AccountClient& c, auto) { return discard(c.revokeDevice(*DeviceID::make(peerHex), "tok")); },
         "/prefix/v1/devices/0123456789abcdef0123456789abcdef",
         R"({"deviceID":"0123456789abcdef0123456789abcdef","revokedAt":"2026-12-17T01:00:00.250Z"})", "DELETE",
         "https://api.example.net/prefix/v1/devices/0123456789abcdef0123456789abcdef", "Bearer tok", std::nullopt,
         false},
        {"refreshSession", [](const AccountClient& c, auto) { return discard(c.refreshSession("tok")); },
         "/prefix/v1/session/refresh", R"({"sessionToken":"tok-2","expiresAt":"2027-01-16T01:00:00+01:00"})", "POST",
         "https://api.example.net/prefix/v1/session/refresh", "Bearer tok", std::nullopt, false},
        {"signOut", [](const AccountClient& c, auto) { return c.signOut("tok"); }, "/prefix/v1/signout",
         R"({"signedOut":true})", "POST", "https://api.example.net/prefix/v1/signout", "Bearer tok", std::nullopt,
         false},
        {"iceConfiguration with relay", [](const AccountClient& c, auto) { return discard(c.iceConfiguration("tok", true)); },
         "/prefix/v1/ice", iceAnswer, "GET", "https://api.example.net/prefix/v1/ice?relay=1", "Bearer tok",
         std::nullopt, false},
        {"iceConfiguration without relay",
         [](const AccountClient& c, auto) { return discard(c.iceConfiguration("tok", false)); }, "/prefix/v1/ice",
         iceAnswer, "GET", "https://api.example.net/prefix/v1/ice", "Bearer tok", std::nullopt, false},
        {"iceServers", [](const AccountClient& c, auto) { return discard(c.iceServers("tok")); }, "/prefix/v1/ice",
         iceAnswer, "GET", "https://api.example.net/prefix/v1/ice", "Bearer tok", std::nullopt, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        transport = std::make_shared<RecordingHTTPTransport>();
        transport->respond(row.answerPath, 200, std::string_view(row.answer));
        EXPECT_NO_THROW(await(row.call(client(), signer)));
        auto request = onlyRequest();
        EXPECT_EQ(request.method, row.method);
        ASSERT_TRUE(request.url);
        EXPECT_EQ(request.url->buffer(), row.url);
        EXPECT_EQ(request.headers.value("Authorization"), row.authorization);
        EXPECT_EQ(request.headers.value("Content-Type"), row.contentType);
        // Nothing else rides along: no other header, a body only for sign-in.
        EXPECT_EQ(request.headers.fields().size(),
                  (row.authorization ? 1u : 0u) + (row.contentType ? 1u : 0u));
        EXPECT_EQ(request.body.has_value(), row.hasBody);
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    }
}

TEST_F(AccountClientTest, AnswersComeBackDecoded) {
    transport->respond("/v1/signin", 200, std::string_view(signInAnswer));
    transport->respond("/v1/authorization", 200, std::string_view(authorizationAnswer));
    transport->respond("/v1/ice", 200, std::string_view(iceAnswer));
    transport->respond("/v1/session/refresh", 200,
                       std::string_view(R"({"sessionToken":"tok-2","expiresAt":"2027-01-16T01:00:00.5Z"})"));
    auto c = client("https://api.example.net");

    auto signedIn = await(c.signIn("id.token", "raw", std::nullopt, registration(), signer));
    EXPECT_EQ(signedIn, (SignInResponse{"acct-1", *DeviceID::make(peerHex), "tok-new"}));
    auto authorization = await(c.authorization("tok", DeviceID::make(peerHex), sessionText));
    EXPECT_TRUE(authorization.authorized);
    EXPECT_EQ(authorization.revalidateAfterSeconds, 60);
    auto refreshed = await(c.refreshSession("tok"));
    EXPECT_EQ(refreshed.sessionToken, "tok-2");
    EXPECT_EQ(refreshed.expiresAt, *parseRFC3339Date("2027-01-16T01:00:00.5Z"));
    // Two servers with two and one addresses: three texts, in order, asked without relay.
    EXPECT_EQ(await(c.iceServers("tok")),
              (std::vector<std::string>{"stun:a.example.net:3478", "stun:b.example.net:3478", "turn:t.example.net:3478"}));
    EXPECT_FALSE(transport->requests().back().url->has_query());
}

TEST_F(AccountClientTest, PathsJoinBelowTheBaseAddressAndKeepItsQueryUnlessReplaced) {
    struct Case {
        const char* base;
        bool relay;
        const char* expected;
    } cases[] = {
        {"https://api.example.net", false, "https://api.example.net/v1/ice"},
        {"https://api.example.net/", false, "https://api.example.net/v1/ice"},
        {"https://api.example.net/edge", false, "https://api.example.net/edge/v1/ice"},
        {"https://api.example.net/edge/", false, "https://api.example.net/edge/v1/ice"},
        {"https://api.example.net/edge//", false, "https://api.example.net/edge//v1/ice"},
        {"https://api.example.net:8443/edge?region=eu", false, "https://api.example.net:8443/edge/v1/ice?region=eu"},
        {"https://api.example.net/edge?region=eu", true, "https://api.example.net/edge/v1/ice?relay=1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.base);
        transport = std::make_shared<RecordingHTTPTransport>();
        auto path = std::string(boost::urls::url(row.expected).path());
        transport->respond(path, 200, std::string_view(iceAnswer));
        await(client(row.base).iceConfiguration("tok", row.relay));
        EXPECT_EQ(onlyRequest().url->buffer(), row.expected);
    }
}

TEST_F(AccountClientTest, StatusesBecomeErrorsByTheErrorRule) {
    struct Case {
        int status;
        const char* body;
        AccountClientError expected;
        bool deviceOwned;
    } cases[] = {
        {401, R"({"error":"device_owned"})", AccountClientError::unauthorized(), false},
        {401, "", AccountClientError::unauthorized(), false},
        {409, R"({"error":"device_owned"})", AccountClientError::http(409, "device_owned"), true},
        {409, R"({"error":"conflict"})", AccountClientError::http(409, "conflict"), false},
        {403, R"({"error":""})", AccountClientError::http(403, ""), false},
        {500, "", AccountClientError::http(500, "http_500"), false},
        {500, R"({"error":null})", AccountClientError::http(500, "http_500"), false},
        {503, R"({"error":42})", AccountClientError::http(503, "http_503"), false},
        {502, R"({"error":{"code":"x"}})", AccountClientError::http(502, "http_502"), false},
        {400, "<html>bad gateway</html>", AccountClientError::http(400, "http_400"), false},
        {404, R"({"message":"nothing"})", AccountClientError::http(404, "http_404"), false},
        {302, "", AccountClientError::http(302, "http_302"), false},
        {199, "", AccountClientError::http(199, "http_199"), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        transport->respond("/v1/signout", row.status, std::string_view(row.body));
        auto error = errorOf(client("https://api.example.net").signOut("tok"));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.expected);
        EXPECT_EQ(error->isDeviceOwned(), row.deviceOwned);
    }
}

TEST_F(AccountClientTest, UnreadableSuccessfulAnswersAreDecodingErrors) {
    auto c = client("https://api.example.net");
    using Call = std::function<boost::asio::awaitable<void>()>;
    struct Case {
        const char* name;
        std::string path;
        const char* body;
        Call call;
    };
    const std::vector<Case> cases = {
        {"empty sign-in answer", "/v1/signin", "",
         [&] { return discard(c.signIn("t", "n", std::nullopt, registration(), signer)); }},
        {"empty devices answer", "/v1/devices", "", [&] { return discard(c.devices("tok")); }},
        {"empty authorization answer", "/v1/authorization", "",
         [&] { return discard(c.authorization("tok", std::nullopt, std::nullopt)); }},
        {"empty deletion answer", "/v1/account", "", [&] { return discard(c.deleteAccount("tok")); }},
        {"empty revocation answer", "/v1/devices/0123456789abcdef0123456789abcdef", "",
         [&] { return discard(c.revokeDevice(*DeviceID::make(peerHex), "tok")); }},
        {"empty refresh answer", "/v1/session/refresh", "", [&] { return discard(c.refreshSession("tok")); }},
        {"empty sign-out answer", "/v1/signout", "", [&] { return c.signOut("tok"); }},
        {"empty ICE answer", "/v1/ice", "", [&] { return discard(c.iceConfiguration("tok", true)); }},
        {"sign-out not confirmed", "/v1/signout", R"({"signedOut":false})", [&] { return c.signOut("tok"); }},
        {"device identifier in upper case", "/v1/signin",
         R"({"accountID":"a","deviceID":"0123456789ABCDEF0123456789ABCDEF","sessionToken":"t"})",
         [&] { return discard(c.signIn("t", "n", std::nullopt, registration(), signer)); }},
        {"date as a number", "/v1/session/refresh", R"({"sessionToken":"t","expiresAt":1800000000})",
         [&] { return discard(c.refreshSession("tok")); }},
        {"date in another form", "/v1/session/refresh", R"({"sessionToken":"t","expiresAt":"2027-01-16 01:00:00"})",
         [&] { return discard(c.refreshSession("tok")); }},
        {"authorization without revalidation", "/v1/authorization",
         R"({"authorized":true,"admissionExpiresAt":"2026-12-17T01:05:00Z"})",
         [&] { return discard(c.authorization("tok", std::nullopt, std::nullopt)); }},
        {"device kind unknown", "/v1/devices",
         R"({"devices":[{"deviceID":"0123456789abcdef0123456789abcdef","kind":"tv","name":"n","publicKey":"AAAA","createdAt":"2026-12-17T01:00:00Z"}]})",
         [&] { return discard(c.devices("tok")); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        transport->respond(row.path, 200, std::string_view(row.body));
        auto error = errorOf(row.call());
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, AccountClientError::decoding());
    }
}

TEST_F(AccountClientTest, SignInProofVerifiesWithTheDevicePublicKeyOverTheTokenDigest) {
    transport->respond("/prefix/v1/signin", 200, std::string_view(signInAnswer));
    const std::string token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    await(client().signIn(token, "raw-nonce", std::nullopt, registration(), signer));

    auto body = parseJSON(ByteView(*onlyRequest().body));
    EXPECT_EQ(body.at("identityToken"), token);
    EXPECT_EQ(body.at("rawNonce"), "raw-nonce");
    EXPECT_FALSE(body.contains("authorizationCode"));
    EXPECT_EQ(body.at("device").at("kind"), "host");
    EXPECT_EQ(body.at("device").at("name"), "Desk");
    EXPECT_EQ(base64Decode(body.at("device").at("publicKey").get<std::string>()), signer->publicKey());

    auto proof = base64Decode(body.at("proof").get<std::string>());
    ASSERT_TRUE(proof);
    auto digest = sha256(bytesOf(token));
    EXPECT_TRUE(DeviceSignature::isValid(*proof, digest, signer->publicKey()));
    // Signed over the digest, not over the token's own bytes.
    EXPECT_FALSE(DeviceSignature::isValid(*proof, bytesOf(token), signer->publicKey()));
}

TEST_F(AccountClientTest, SignInCarriesTheAuthorizationCodeWhenThereIsOne) {
    transport->respond("/prefix/v1/signin", 200, std::string_view(signInAnswer));
    await(client().signIn("t", "n", std::string("code-1"), registration(), signer));
    EXPECT_EQ(parseJSON(ByteView(*onlyRequest().body)).at("authorizationCode"), "code-1");
}

TEST_F(AccountClientTest, RefusedCallsSendNothing) {
    transport->respond("/v1/signin", 200, std::string_view(signInAnswer));
    transport->respond("/v1/authorization", 200, std::string_view(authorizationAnswer));
    auto c = client();

    EXPECT_EQ(errorOf(c.authorization("tok", DeviceID::make(peerHex), std::nullopt)), AccountClientError::decoding());
    EXPECT_EQ(errorOf(c.authorization("tok", std::nullopt, sessionText)), AccountClientError::decoding());
    try {
        await(c.signIn("t", "n", std::nullopt, registration(), std::make_shared<FailingSigner>()));
        ADD_FAILURE() << "expected the signer's failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the keyring is locked");
    }
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AccountClientTest, TransportFailuresPassThroughUnchanged) {
    auto error = errorOf(client("https://api.example.net").devices("tok"));
    EXPECT_EQ(error, AccountClientError::transport("No mocked response configured for path: /v1/devices"));
}

}  // namespace
}  // namespace velto
