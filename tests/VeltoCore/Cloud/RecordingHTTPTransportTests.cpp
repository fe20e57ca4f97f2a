/*
 * Checks the HTTP transport that answers from registered responses and remembers the requests it
 * was given. A test registers an answer for a path, sends a request through the event loop and
 * then inspects both the answer and the record. The last test covers how account errors are
 * classified and compared.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/RecordingHTTPTransport.h"
#include "support/EngineLoop.h"

namespace velto {
namespace {

HTTPRequest requestTo(std::string_view url) {
    HTTPRequest request;
    request.url = boost::urls::url(url);
    return request;
}

struct RecordingHTTPTransportTest : ::testing::Test {
    EngineLoop loop;
    RecordingHTTPTransport transport;

    // Runs the send coroutine on the loop until it finishes, so its result or exception reaches
    // the test synchronously.
    HTTPAnswer send(HTTPRequest request) { return loop.await(transport.send(std::move(request))); }
};

TEST_F(RecordingHTTPTransportTest, UnregisteredPathIsRecordedAndFailsNamingThePath) {
    try {
        send(requestTo("https://cloud.example.net/v1/devices"));
        FAIL() << "expected a transport error";
    } catch (const AccountClientError& error) {
        EXPECT_EQ(error, AccountClientError::transport("No mocked response configured for path: /v1/devices"));
    }
    // The request is recorded even though no answer was found for it.
    ASSERT_EQ(transport.requests().size(), 1u);
    EXPECT_EQ(transport.requests()[0].url->buffer(), "https://cloud.example.net/v1/devices");
}

// Answers are looked up by path alone, so a different host or query gets the same one. A second
// registration for a path replaces the first instead of queueing behind it.
TEST_F(RecordingHTTPTransportTest, LaterRegistrationWinsAndQueriesShareTheAnswer) {
    transport.respond("/v1/ice", 200, R"({"first":true})");
    transport.respond("/v1/ice", 200, R"({"iceServers":[]})");

    auto withRelay = send(requestTo("https://cloud.example.net/v1/ice?relay=1"));
    auto withoutRelay = send(requestTo("https://other.example.net/v1/ice"));

    EXPECT_EQ(stringOf(withRelay.data), R"({"iceServers":[]})");
    EXPECT_EQ(withRelay.data, withoutRelay.data);
    auto requests = transport.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url->query(), "relay=1");
    EXPECT_FALSE(requests[1].url->has_query());
}

TEST_F(RecordingHTTPTransportTest, AnswerCarriesStatusJSONTypeAndTheRequestURL) {
    transport.respond("/v1/devices", 404, Bytes{});
    auto answer = send(requestTo("https://cloud.example.net/v1/devices?x=1"));
    // An error status comes back as an ordinary answer; the transport does not throw for it.
    EXPECT_EQ(answer.response.statusCode, 404);
    EXPECT_EQ(answer.response.headers.value("content-type"), "application/json");
    EXPECT_EQ(answer.response.headers.fields().size(), 1u);
    EXPECT_EQ(answer.response.url->buffer(), "https://cloud.example.net/v1/devices?x=1");
    EXPECT_TRUE(answer.data.empty());
}

// With no URL the lookup uses the empty path, so an answer registered under "" matches. The
// response still needs an address and takes the fixed loopback one.
TEST_F(RecordingHTTPTransportTest, RequestWithoutURLIsAnsweredFromTheEmptyPathWithALoopbackAddress) {
    transport.respond("", 200, R"({})");
    auto answer = send(HTTPRequest{});
    EXPECT_EQ(answer.response.url->buffer(), RecordingHTTPTransport::loopbackURL);
}

// Both the status and the code must match: 409 with another code, or the right code with 403, does
// not count.
TEST(AccountClientErrorTest, DeviceOwnedOnlyFor409WithItsCode) {
    EXPECT_TRUE(AccountClientError::http(409, "device_owned").isDeviceOwned());
    EXPECT_FALSE(AccountClientError::http(409, "conflict").isDeviceOwned());
    EXPECT_FALSE(AccountClientError::http(403, "device_owned").isDeviceOwned());
    EXPECT_NE(AccountClientError::http(409, "a"), AccountClientError::http(409, "b"));
}

}  // namespace
}  // namespace velto
