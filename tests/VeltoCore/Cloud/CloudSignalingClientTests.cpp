/*
 * Runs a CloudSignalingClient through connecting, heartbeats, session routing, reconnecting and
 * stopping, with no network and with time that moves only when a test says so. ClientFixture wires
 * the client to a fake connector, a manual clock and sleeper, and a loop that runs its coroutines.
 * A typical test connects, injects server frames through the transport, calls settle() as a
 * barrier, and then inspects channels, sent frames and the session count. Link states are read
 * from one stream in order, so a test has to take each state before it can check a later one.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/url/parse.hpp>

#include "FakeWebSocket.h"
#include "VeltoCore/Cloud/CloudSignalingClient.h"
#include "VeltoCore/Cloud/CloudSignalingError.h"
#include "support/EngineLoop.h"
#include "support/ManualSignalingLink.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velto::testing::FakeWebSocketConnector;
using velto::testing::FakeWebSocketTransport;

const DeviceID hostID = *DeviceID::make("00000000000000000000000000000000");
const DeviceID clientPeer = *DeviceID::make("0123456789abcdef0123456789abcdef");
const DeviceID stranger = *DeviceID::make("fedcba9876543210fedcba9876543210");

// Zero-pads n to twelve digits: uuidNumber(7) gives 00000000-0000-4000-8000-000000000007. The
// result has 36 characters, so it fits the buffer with its terminator, and an int never needs more
// than the twelve places.
std::string uuidNumber(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// Built as the server would send it: the sender is set and the target is empty. Frames the client
// sends have it the other way round, target set and sender empty.
std::string openFrame(const std::string& session, const DeviceID& from = clientPeer) {
    return CloudEnvelope::open(session, std::nullopt, from).jsonString();
}
// With the session and sender of an earlier openFrame, the client delivers this signal to that
// session's channel. With another sender or an unknown session it is dropped, which the routing
// table checks.
std::string signalFrame(const std::string& session, const std::string& reason,
                        const DeviceID& from = clientPeer) {
    return CloudEnvelope::signal(session, std::nullopt, from, SignalingMessage::bye(reason)).jsonString();
}

// The clock, the sleeper and the connector outlive the loop that runs tasks using them.
struct ClientFixture {
    // C++ destroys members in reverse order of declaration, and that is what gives this lifetime.
    // Keep loop declared below these three.
    ManualBootClock clock{BootClock::time_point(1000s)};
    ManualTaskSleeper sleeper;
    std::shared_ptr<FakeWebSocketConnector> connector = std::make_shared<FakeWebSocketConnector>();
    EngineLoop loop;
    // Atomic, so the test body and the token coroutine may use them from different threads.
    std::atomic<bool> hasToken = true;
    std::atomic<int> tokenRequests = 0;
    std::shared_ptr<CloudSignalingClient> client;
    // The connection that open(), settle() and sentAfter() work on. connect() sets it; a test that
    // reconnects or accepts by hand must assign the new transport before it calls those helpers.
    std::shared_ptr<FakeWebSocketTransport> transport;
    int presenceMarks = 0;

    explicit ClientFixture(std::string baseURL = "https://api.velto.dev/base") {
        // Counts the request even when there is no token to give, so tests can tell how often the
        // client asked. An empty result makes the client report unauthorized.
        auto token = [this]() -> asio::awaitable<std::optional<std::string>> {
            ++tokenRequests;
            if (!hasToken) co_return std::nullopt;
            co_return std::string("token-1");
        };
        // The client is made but not started, which lets a test set a status or withdraw the token
        // before the first attempt.
        client = CloudSignalingClient::make(
            loop.executor(), velto::testing::manualSignalingLink(baseURL, hostID, token, connector, clock, sleeper));
    }
    // A destructor body runs before any member is destroyed, so stop() completes while the loop,
    // the connector and the token flags still exist.
    ~ClientFixture() { loop.await(client->stop()); }

    // Takes exactly one state and waits if none is there yet. A state that a test forgets to take
    // turns up in its next expectation, so an unexpected transition shows as a mismatch.
    CloudLinkState nextState() {
        auto state = loop.await(client->states().next(asio::use_awaitable));
        if (!state) throw std::runtime_error("states ended");
        return *state;
    }
    // Starts and connects; the states up to `connected` are taken.
    std::shared_ptr<FakeWebSocketTransport> connect() {
        // The checks here are EXPECT, not ASSERT, because a fatal assertion needs a function
        // returning void. Accepting comes after `connecting` is seen, and only then can
        // `connected` follow.
        client->start();
        EXPECT_EQ(nextState(), CloudLinkState::connecting());
        transport = connector->accept();
        EXPECT_EQ(nextState(), CloudLinkState::connected());
        return transport;
    }
    // The clock moves first, so a task woken by the sleeper already reads the new time. Tests call
    // waitForSleep before this, so that the sleep they mean to end is pending when time moves.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        sleeper.advance(by);
    }
    // Returns once the client has handled every frame the server sent before.
    void settle() {
        // Sends a presence list whose status is a fresh number and reads the presence stream until
        // that number comes back. Since frames are handled in order, everything sent earlier is
        // done by then. The first call waits for "1" and the second for "2", so an older list left
        // in the stream cannot end the wait early. Needs a connected transport.
        const auto mark = ++presenceMarks;
        transport->serverSends(
            CloudEnvelope::presence({PresenceEntry{clientPeer, "mark", true, std::to_string(mark), {}}})
                .jsonString());
        for (;;) {
            auto hosts = loop.await(client->presence().next(asio::use_awaitable));
            if (hosts && !hosts->empty() && hosts->front().status == std::to_string(mark)) return;
        }
    }
    IncomingCloudSession nextIncoming() {
        auto incoming = loop.await(client->incomingSessions().next(asio::use_awaitable));
        if (!incoming) throw std::runtime_error("incoming sessions ended");
        return *incoming;
    }
    // Plays the peer opening a session and waits until the client publishes it. It takes whichever
    // incoming session is next, so earlier ones must have been taken already.
    std::shared_ptr<CloudSignalingChannel> open(const std::string& session) {
        transport->serverSends(openFrame(session));
        return nextIncoming().channel;
    }
    std::vector<std::string> sentAfter(std::size_t already) {
        // One copy supplies both iterators, so they belong to the same vector even if the client
        // sends meanwhile. The min keeps the start in range and gives an empty result when fewer
        // frames were sent than `already`.
        auto sent = transport->sent();
        return std::vector<std::string>(sent.begin() + std::ptrdiff_t(std::min(already, sent.size())), sent.end());
    }
};

// Turns the state of the incoming stream into text that a table can compare: "open", "finished",
// "rejected <text>" or "closed <text>". Waiting messages are thrown away on the way, so count them
// before calling this.
std::string endOf(CloudSignalingChannel& channel) {
    while (channel.incoming().tryNext()) {
    }
    if (!channel.incoming().isDrained()) return "open";
    auto failure = channel.incoming().failure();
    if (!failure) return "finished";
    // Rethrowing is how the type behind an exception_ptr is reached. Any error case other than
    // `rejected` reads as "closed", and an exception of another type leaves the function and fails
    // the test.
    try {
        std::rethrow_exception(failure);
    } catch (const CloudSignalingError& error) {
        return (error.errorCase() == CloudSignalingError::Case::rejected ? "rejected " : "closed ") + error.text();
    }
}

TEST(CloudSignalingClient, WebSocketAddressOnlyFromHTTPS) {
    struct Case {
        const char* base;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"https://api.velto.dev/api", "wss://api.velto.dev/api/v1/ws"},
        {"https://api.velto.dev/api/", "wss://api.velto.dev/api/v1/ws"},
        {"https://api.velto.dev/", "wss://api.velto.dev/v1/ws"},
        {"https://api.velto.dev", "wss://api.velto.dev/v1/ws"},
        {"https://api.velto.dev:8443/x?q=1", "wss://api.velto.dev:8443/x/v1/ws?q=1"},
        // A scheme is the same in any case.
        {"HTTPS://api.velto.dev/api", "wss://api.velto.dev/api/v1/ws"},
        {"Https://api.velto.dev", "wss://api.velto.dev/v1/ws"},
        {"HTTP://api.velto.dev/", std::nullopt},
        // A bearer token never goes out in clear text.
        {"http://api.velto.dev/", std::nullopt},
        {"ftp://api.velto.dev/", std::nullopt},
    };
    for (const auto& c : cases) {
        // The refused bases are valid URIs too, so an empty result comes from the scheme and not
        // from a parse error.
        auto url = CloudSignalingClient::webSocketURL(*boost::urls::parse_uri(c.base));
        EXPECT_EQ(url ? std::optional<std::string>(url->buffer()) : std::nullopt, c.address) << c.base;
    }
}

TEST(CloudSignalingClient, ConnectsWithTheTokenAndSendsTheStatusAfterEachConnect) {
    ClientFixture f;
    // Set before start, when there is no link to send on, so the client has to keep it for the
    // first connection. The ends are trimmed and the inner run of space and newline becomes one
    // space, giving "Desk idle".
    f.loop.await(f.client->setStatus("  Desk \n idle "));
    auto first = f.connect();
    ASSERT_TRUE(f.connector->waitForAttempts(1));
    auto attempt = f.connector->attempts()[0];
    EXPECT_EQ(attempt.url, "wss://api.velto.dev/base/v1/ws");
    EXPECT_EQ(attempt.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer token-1"}}));
    ASSERT_TRUE(first->waitForSent(1));
    EXPECT_EQ(first->sent()[0], R"({"line":"Desk idle","type":"status"})");

    // With a link up, a new status goes out at once, without waiting for a reconnect.
    f.loop.await(f.client->setStatus("busy"));
    ASSERT_TRUE(first->waitForSent(2));
    EXPECT_EQ(first->sent()[1], R"({"line":"busy","type":"status"})");

    // The link drops: closed once, backing off 1 s, then a new connection gets the line again.
    first->serverFails(WebSocketTransportError::network("reset"));
    EXPECT_EQ(f.nextState(), CloudLinkState::backingOff(1s));
    EXPECT_EQ(first->closedWith(), std::make_pair(1001, std::string("transport disconnected")));
    ASSERT_TRUE(f.sleeper.waitForSleep(1s));
    f.advance(1s);
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    auto second = f.connector->accept();
    EXPECT_EQ(f.nextState(), CloudLinkState::connected());
    ASSERT_TRUE(second->waitForSent(1));
    // The new connection gets the latest line, "busy", and not the one the first connection began
    // with.
    EXPECT_EQ(second->sent()[0], R"({"line":"busy","type":"status"})");
    // Two connections, two requests: the token is asked for again on each attempt instead of being
    // reused.
    EXPECT_EQ(f.tokenRequests.load(), 2);
}

// Covers the three points where authorization can fail: before connecting, during the connection
// attempt, and on a live link.
TEST(CloudSignalingClient, NoTokenOrARefusedAccountStopsWithoutRetrying) {
    {
        ClientFixture f;
        f.hasToken = false;
        f.client->start();
        // The token is asked for before `connecting` is published, so without one the first state
        // is already `unauthorized` and the connector is never called.
        EXPECT_EQ(f.nextState(), CloudLinkState::unauthorized());
        EXPECT_TRUE(f.connector->attempts().empty());
    }
    {
        ClientFixture f;
        f.client->start();
        EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
        f.connector->refuse(WebSocketTransportError::unauthorized());
        EXPECT_EQ(f.nextState(), CloudLinkState::unauthorized());
        EXPECT_EQ(f.loop.await(f.client->currentState()), CloudLinkState::unauthorized());
        // A later start asks for the token again.
        f.client->start();
        EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
        EXPECT_EQ(f.tokenRequests.load(), 2);
    }
    {
        ClientFixture f;
        auto transport = f.connect();
        auto channel = f.open(uuidNumber(1));
        transport->serverFails(WebSocketTransportError::unauthorized());
        EXPECT_EQ(f.nextState(), CloudLinkState::unauthorized());
        ASSERT_TRUE(transport->waitForClose());
        // Losing authorization ends the session as rejected and marks it revoked. A plain link
        // loss would end a negotiating session as "closed transport disconnected" instead.
        EXPECT_EQ(endOf(*channel), "rejected unauthorized");
        EXPECT_TRUE(channel->authorizationWasRevoked());
        EXPECT_EQ(f.loop.await(f.client->sessionCount()), 0u);
        EXPECT_EQ(f.connector->attempts().size(), 1u);
        // No sleep of the first backoff length is pending, so no retry has been scheduled.
        EXPECT_EQ(f.sleeper.pendingCount(1s), 0u);
    }
}

// The client can be built with such a base; the refusal comes at start. It ends in `stopped`, not
// `unauthorized`, and no connection is attempted, so the token is never sent.
TEST(CloudSignalingClient, AnAddressThatIsNotHTTPSStopsTheClient) {
    ClientFixture f("http://api.velto.dev/");
    f.client->start();
    EXPECT_EQ(f.nextState(), CloudLinkState::stopped());
    EXPECT_TRUE(f.connector->attempts().empty());
}

TEST(CloudSignalingClient, AConnectionThatCompletesAfterStopIsClosedAndNeverUsed) {
    ClientFixture f;
    f.loop.await(f.client->setStatus("idle"));
    f.client->start();
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    ASSERT_TRUE(f.connector->waitForAttempts(1));
    // stop() must complete while the connection attempt is still open, since the connector accepts
    // only afterwards.
    f.loop.await(f.client->stop());
    EXPECT_EQ(f.nextState(), CloudLinkState::stopped());
    auto late = f.connector->accept();
    ASSERT_TRUE(late->waitForClose());
    EXPECT_EQ(late->closedWith(), std::make_pair(1000, std::string("stop")));
    // The status set at the top would be the first frame on a connection in use, so an empty list
    // shows that the late one was only closed.
    EXPECT_TRUE(late->sent().empty());
    EXPECT_EQ(f.loop.await(f.client->currentState()), CloudLinkState::stopped());
}

// Counted from the connection: ping at 25 s, pong at 27 s, next ping at 52 s, and the link given
// up at 62 s after ten seconds without a pong.
TEST(CloudSignalingClient, HeartbeatPingsAndAMissedPongReconnectsAfterTheBackoff) {
    ClientFixture f;
    auto transport = f.connect();
    // First ping one heartbeat after the connection.
    ASSERT_TRUE(f.sleeper.waitForSleep(25s));
    f.advance(25s);
    ASSERT_TRUE(transport->waitForSent(1));
    EXPECT_EQ(transport->sent()[0], R"({"type":"ping"})");
    // The pong ends the wait at once; the next ping follows one full heartbeat later.
    ASSERT_TRUE(f.sleeper.waitForSleep(10s));
    f.advance(2s);
    transport->serverSends(CloudEnvelope::pong().jsonString());
    ASSERT_TRUE(f.sleeper.waitForSleep(25s));
    // The wait for the pong is gone from the sleeper, not merely ignored, so it cannot later close
    // a healthy link.
    EXPECT_EQ(f.sleeper.pendingCount(10s), 0u);
    f.advance(25s);
    ASSERT_TRUE(transport->waitForSent(2));
    // No pong this time: closed with "pong timeout", then the backoff and a new connection.
    ASSERT_TRUE(f.sleeper.waitForSleep(10s));
    f.advance(10s);
    ASSERT_TRUE(transport->waitForClose());
    EXPECT_EQ(transport->closedWith(), std::make_pair(1001, std::string("pong timeout")));
    EXPECT_EQ(f.nextState(), CloudLinkState::backingOff(1s));
    ASSERT_TRUE(f.sleeper.waitForSleep(1s));
    f.advance(1s);
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    f.connector->accept();
    EXPECT_EQ(f.nextState(), CloudLinkState::connected());
}

TEST(CloudSignalingClient, APongFromBeforeThePingDoesNotCount) {
    ClientFixture f;
    auto transport = f.connect();
    transport->serverSends(CloudEnvelope::pong().jsonString());
    // The early pong must be handled before the ping goes out. Without this barrier it could
    // arrive after the ping and pass for its answer.
    f.settle();
    ASSERT_TRUE(f.sleeper.waitForSleep(25s));
    f.advance(25s);
    ASSERT_TRUE(f.sleeper.waitForSleep(10s));
    f.advance(10s);
    ASSERT_TRUE(transport->waitForClose());
    EXPECT_EQ(transport->closedWith(), std::make_pair(1001, std::string("pong timeout")));
}

// A ping that cannot be sent closes the link right at 25 s, without the ten-second wait for a
// pong. That is why the reason is "transport disconnected" and not "pong timeout".
TEST(CloudSignalingClient, AFailedPingClosesTheHalfOpenLink) {
    ClientFixture f;
    auto transport = f.connect();
    transport->failSends();
    ASSERT_TRUE(f.sleeper.waitForSleep(25s));
    f.advance(25s);
    ASSERT_TRUE(transport->waitForClose());
    EXPECT_EQ(transport->closedWith(), std::make_pair(1001, std::string("transport disconnected")));
    EXPECT_EQ(f.nextState(), CloudLinkState::backingOff(1s));
}

TEST(CloudSignalingClient, FramesTheServerMayNotSendAreDropped) {
    ClientFixture f;
    auto transport = f.connect();
    // The first two are well-formed but are types the client itself sends; the others are not
    // JSON, and the last is also 70000 bytes long. None of them may cost the connection.
    for (auto frame : {std::string(R"({"type":"ping"})"), std::string(R"({"type":"status","line":"x"})"),
                       std::string("not json"), std::string(70000, ' ')}) {
        transport->serverSends(frame);
    }
    f.settle();
    EXPECT_EQ(f.loop.await(f.client->currentState()), CloudLinkState::connected());
    EXPECT_FALSE(transport->closedWith());
}

// Routing: (sessions in the table, what the server sends) -> what the session's channel sees
// and what the client sends back.
TEST(CloudSignalingClient, RoutesTheServersEnvelopes) {
    const std::string s = uuidNumber(7);
    // One case on a fresh client with a single session. `established` says whether the channel is
    // marked so before the frames arrive, and `detached` means it stays open but refuses to send
    // until a fresh negotiation.
    struct Row {
        const char* name;
        bool established;
        std::vector<std::string> frames;
        std::string channelEnd;  // "open", "finished", "rejected <code>", "closed <reason>"
        std::size_t delivered;
        bool detached;
        bool inTable;
        bool revoked;
        std::vector<std::string> sentBack;
    };
    // The pattern to keep: peer_gone and expired leave an established session in the table,
    // detached, while peer_gone finishes one still negotiating. An unavailable error does nothing
    // to an established session but rejects a negotiating one. Revoked and forbidden end even an
    // established session and set the revoked flag. An error that names no session touches none.
    const std::vector<Row> rows = {
        {"signal from the peer", false, {signalFrame(s, "a")}, "open", 1, false, true, false, {}},
        {"signal from another device", false, {signalFrame(s, "a", stranger)}, "open", 0, false, true, false, {}},
        {"signal for another session", false, {signalFrame(uuidNumber(8), "a")}, "open", 0, false, true, false, {}},
        {"peer_gone close, established", true, {CloudEnvelope::close(s, "peer_gone").jsonString()}, "open", 0, true, true, false, {}},
        {"expired close, established", true, {CloudEnvelope::close(s, "expired").jsonString()}, "open", 0, true, true, false, {}},
        {"peer_gone close, negotiating", false, {CloudEnvelope::close(s, "peer_gone").jsonString()}, "finished", 0, false, false, false, {}},
        {"revoked close", true, {CloudEnvelope::close(s, "revoked").jsonString()}, "finished", 0, false, false, true, {}},
        {"peer_gone error, established", true, {CloudEnvelope::error(s, "peer_gone").jsonString()}, "open", 0, true, true, false, {}},
        {"peer_gone error, negotiating", false, {CloudEnvelope::error(s, "peer_gone").jsonString()}, "finished", 0, false, false, false, {}},
        {"unavailable, established", true, {CloudEnvelope::error(s, "unavailable").jsonString()}, "open", 0, false, true, false, {}},
        {"unavailable, negotiating", false, {CloudEnvelope::error(s, "unavailable").jsonString()}, "rejected unavailable", 0, false, false, false, {}},
        {"forbidden", true, {CloudEnvelope::error(s, "forbidden").jsonString()}, "rejected forbidden", 0, false, false, true, {}},
        {"error without session", false, {CloudEnvelope::error(std::nullopt, "forbidden").jsonString()}, "open", 0, false, true, false, {}},
        {"second open of a live session", false, {openFrame(s), signalFrame(s, "a")}, "open", 1, false, true, false,
         {CloudEnvelope::close(s, "duplicate").jsonString()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClientFixture f;
        auto transport = f.connect();
        auto channel = f.open(s);
        if (row.established) channel->markEstablished();
        // Taken before the frames go in, so that sentBack covers only what the client sends from
        // here on.
        const auto already = transport->sent().size();
        for (const auto& frame : row.frames) transport->serverSends(frame);
        f.settle();
        // Counted before endOf(), which would discard the same messages.
        std::size_t delivered = 0;
        while (channel->incoming().tryNext()) ++delivered;
        EXPECT_EQ(delivered, row.delivered);
        EXPECT_EQ(endOf(*channel), row.channelEnd);
        EXPECT_EQ(f.loop.await(f.client->sessionCount()), row.inTable ? 1u : 0u);
        EXPECT_EQ(channel->authorizationWasRevoked(), row.revoked);
        // Detachment cannot be read from the stream, so it is probed by sending. An ended channel
        // is skipped, because its end has already been checked.
        if (row.channelEnd == "open") {
            bool detached = false;
            try {
                f.loop.await(channel->send(SignalingMessage::bye("x")));
            } catch (const CloudSignalingError& error) {
                detached = error.text() == "fresh negotiation required";
            }
            EXPECT_EQ(detached, row.detached);
        }
        auto sent = f.sentAfter(already);
        // Where the probe above succeeded it put a signal frame of its own on the wire. Removing
        // signals leaves only the client's replies to the server.
        std::erase_if(sent, [](const std::string& frame) { return frame.find("\"type\":\"signal\"") != std::string::npos; });
        EXPECT_EQ(sent, row.sentBack);
    }
}

TEST(CloudSignalingClient, TheThirtyThirdSessionIsRefusedWithLimit) {
    ClientFixture f;
    auto transport = f.connect();
    std::vector<std::shared_ptr<CloudSignalingChannel>> channels;
    // open() takes each session as it arrives, so none wait in the incoming stream and the limit
    // reached is the one on the session table.
    for (int i = 0; i < 32; ++i) channels.push_back(f.open(uuidNumber(i)));
    const auto already = transport->sent().size();
    transport->serverSends(openFrame(uuidNumber(99)));
    ASSERT_TRUE(transport->waitForSent(already + 1));
    EXPECT_EQ(f.sentAfter(already), std::vector<std::string>{CloudEnvelope::close(uuidNumber(99), "limit").jsonString()});
    EXPECT_EQ(f.loop.await(f.client->sessionCount()), 32u);
    // The refused session was never handed to the engine either; the server's close frame is its
    // only trace.
    EXPECT_FALSE(f.client->incomingSessions().tryNext());
    // A session closed by its engine leaves room and tells the server.
    f.loop.await(channels[0]->close());
    ASSERT_TRUE(transport->waitForSent(already + 2));
    EXPECT_EQ(transport->sent().back(), CloudEnvelope::close(uuidNumber(0), "disconnect").jsonString());
    // The id refused a moment ago is accepted now, so a refusal does not block it for later.
    EXPECT_EQ(f.open(uuidNumber(99))->session(), uuidNumber(99));
}

// Nobody reads incomingSessions() here, and settle() reads only presence. Sixteen sessions can
// wait; the seventeenth, number 16, is closed and kept out of the table, although that is well
// below the limit of 32.
TEST(CloudSignalingClient, SessionsNobodyTakesAreClosedWithLimit) {
    ClientFixture f;
    auto transport = f.connect();
    for (int i = 0; i < 17; ++i) transport->serverSends(openFrame(uuidNumber(i)));
    f.settle();
    EXPECT_EQ(f.loop.await(f.client->sessionCount()), 16u);
    EXPECT_EQ(transport->sent().back(), CloudEnvelope::close(uuidNumber(16), "limit").jsonString());
}

TEST(CloudSignalingClient, LinkLossDetachesEstablishedSessionsAndEndsTheOthers) {
    ClientFixture f;
    auto transport = f.connect();
    auto established = f.open(uuidNumber(1));
    auto negotiating = f.open(uuidNumber(2));
    established->markEstablished();
    transport->serverFails(WebSocketTransportError::closed(4000, "bye"));
    EXPECT_EQ(f.nextState(), CloudLinkState::backingOff(1s));
    // A session still negotiating cannot outlive the link and ends with an error. The established
    // one stays open and in the table, which leaves a count of 1.
    EXPECT_EQ(endOf(*negotiating), "closed transport disconnected");
    EXPECT_EQ(endOf(*established), "open");
    EXPECT_EQ(f.loop.await(f.client->sessionCount()), 1u);

    // While backing off, a closed session is forgotten and nothing is sent.
    f.loop.await(established->close());
    EXPECT_EQ(f.loop.await(f.client->sessionCount()), 0u);
    ASSERT_TRUE(f.sleeper.waitForSleep(1s));
    f.advance(1s);
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    auto second = f.connector->accept();
    EXPECT_EQ(f.nextState(), CloudLinkState::connected());
    EXPECT_TRUE(transport->sent().empty());
    // settle() sends through f.transport, so it has to point at the new connection. After the
    // barrier, the empty list shows that the close made while offline was not queued and sent
    // late.
    f.transport = second;
    f.settle();
    EXPECT_TRUE(second->sent().empty());
}

TEST(CloudSignalingClient, OpeningSessionsAndSendingSignals) {
    ClientFixture f;
    f.client->start();
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    // True only for the notConnected error; an open that succeeds or fails for another reason
    // gives false. `connecting` is not yet enough to open a session.
    auto notConnected = [&] {
        try {
            f.loop.await(f.client->openSession(clientPeer));
        } catch (const CloudSignalingError& error) {
            return error.errorCase() == CloudSignalingError::Case::notConnected;
        }
        return false;
    };
    EXPECT_TRUE(notConnected());
    f.transport = f.connector->accept();
    EXPECT_EQ(f.nextState(), CloudLinkState::connected());
    auto channel = f.loop.await(f.client->openSession(clientPeer));
    const auto& session = channel->session();
    // The client picks the id itself, so the test can check only its form: 36 characters, none in
    // upper case.
    EXPECT_EQ(session.size(), 36u);
    EXPECT_EQ(session, [&] {
        auto lower = session;
        for (auto& c : lower) c = char(std::tolower(c));
        return lower;
    }());
    ASSERT_TRUE(f.transport->waitForSent(1));
    EXPECT_EQ(f.transport->sent()[0], CloudEnvelope::open(session, clientPeer, std::nullopt).jsonString());
    f.loop.await(channel->send(SignalingMessage::bye("hi")));
    // Index 1 can be read without waiting because the awaited send returns after the frame has
    // reached the transport. Index 0 is the open frame.
    EXPECT_EQ(
        f.transport->sent()[1],
        CloudEnvelope::signal(session, clientPeer, std::nullopt, SignalingMessage::bye("hi")).jsonString());

    // Starts at 1 because the session opened by the client counts too: 1 + 31 = 32. Sessions from
    // either side share the same limit.
    for (int i = 1; i < 32; ++i) f.open(uuidNumber(i));
    try {
        f.loop.await(f.client->openSession(clientPeer));
        ADD_FAILURE() << "a 33rd session opened";
    } catch (const CloudSignalingError& error) {
        EXPECT_EQ(error.errorCase(), CloudSignalingError::Case::tooManySessions);
    }
}

TEST(CloudSignalingClient, StopEndsEverySessionAndStartBeginsANewRun) {
    ClientFixture f;
    auto transport = f.connect();
    auto channel = f.open(uuidNumber(1));
    channel->markEstablished();
    f.loop.await(f.client->stop());
    EXPECT_EQ(f.nextState(), CloudLinkState::stopped());
    EXPECT_EQ(transport->closedWith(), std::make_pair(1000, std::string("stop")));
    // Unlike a link loss, stop() finishes an established session instead of detaching it, and
    // without an error.
    EXPECT_EQ(endOf(*channel), "finished");
    EXPECT_EQ(f.loop.await(f.client->sessionCount()), 0u);
    // Stopping again publishes stopped again; starting twice begins one run.
    f.loop.await(f.client->stop());
    EXPECT_EQ(f.nextState(), CloudLinkState::stopped());
    f.client->start();
    f.client->start();
    EXPECT_EQ(f.nextState(), CloudLinkState::connecting());
    ASSERT_TRUE(f.connector->waitForAttempts(2));
    f.transport = f.connector->accept();
    EXPECT_EQ(f.nextState(), CloudLinkState::connected());
    f.settle();
    // The first attempt came from connect() and the second from the restart. Checked after
    // settle(), when a second run begun by the doubled start would have had time to dial.
    EXPECT_EQ(f.connector->attempts().size(), 2u);
}

TEST(CloudSignalingClient, StatesKeepTheNewestSixteenForALateReader) {
    ClientFixture f;
    // Each stop publishes a state, even on a client that was never started, and nobody reads them.
    // Of the 20 only 16 remain to be taken, so a slow reader cannot make the stream grow without
    // bound.
    for (int i = 0; i < 20; ++i) f.loop.await(f.client->stop());
    std::size_t count = 0;
    while (f.client->states().tryNext()) ++count;
    EXPECT_EQ(count, 16u);
}

}  // namespace
}  // namespace velto
