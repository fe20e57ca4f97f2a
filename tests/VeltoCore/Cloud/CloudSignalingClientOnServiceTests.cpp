// The signalling client over real TLS WebSockets against the loopback cloud service: what the
// server's refusals, a silent server, oversized frames, a server that stops reading and a late
// connection do to the link. Time is driven by hand; only the sockets (and the transport's write
// deadline, made short where a test runs into it) run in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "VeltoCore/Cloud/BeastWebSocketConnector.h"
#include "VeltoCore/Cloud/CloudSignalingClient.h"
#include "VeltoCore/Cloud/CloudSignalingError.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"
#include "doubles/TestCloudService.h"
#include "support/EngineLoop.h"
#include "support/ManualSignalingLink.h"
#include "support/ProcessMemory.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using velto::testing::TestCloudService;

const std::string signalingHostDevice(32, 'a');
const std::string peerDevice(32, 'b');
const std::string statusFrame = R"({"line":"Desk idle","type":"status"})";
const std::string pingFrame = R"({"type":"ping"})";

std::string sessionNumber(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// The log's lines while it lives.
class CapturedLog {
public:
    CapturedLog() {
        previous_ = Log::setSink([this](const LogRecord& record) {
            std::lock_guard guard(lock_);
            lines_.push_back(record.message);
        });
    }
    ~CapturedLog() { Log::setSink(previous_); }
    std::size_t count(const std::string& line) {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    Log::Sink previous_;
};

struct SignalingClientOnServiceTest : ::testing::Test {
    TestCloudService service;
    ManualBootClock clock{BootClock::time_point(1000s)};
    ManualTaskSleeper sleeper;
    EngineLoop loop;
    std::atomic<bool> hasToken = true;
    std::atomic<int> tokenRequests = 0;
    std::shared_ptr<CloudSignalingClient> client;

    SignalingClientOnServiceTest() {
        service.addToken("host-token", signalingHostDevice);
        client = makeClient(service.baseURL() + "/", service.options());
    }
    // A client not yet started in place of the fixture's one.
    std::shared_ptr<CloudSignalingClient> makeClient(const std::string& baseURL, const BeastTransportOptions& options) {
        auto token = [this]() -> asio::awaitable<std::optional<std::string>> {
            ++tokenRequests;
            if (!hasToken) co_return std::nullopt;
            co_return std::string("host-token");
        };
        return CloudSignalingClient::make(
            loop.executor(), velto::testing::manualSignalingLink(baseURL, *DeviceID::make(signalingHostDevice), token,
                                                                 std::make_shared<BeastWebSocketConnector>(loop.executor(), options),
                                                                 clock, sleeper));
    }
    ~SignalingClientOnServiceTest() override { loop.await(client->stop()); }

    CloudLinkState nextState() {
        auto state = loop.await(client->states().next(asio::use_awaitable));
        if (!state) throw std::runtime_error("states ended");
        return *state;
    }
    // Every state published so far that no one has taken.
    std::vector<CloudLinkState> pendingStates() {
        std::vector<CloudLinkState> states;
        while (auto state = client->states().tryNext()) states.push_back(*state);
        return states;
    }
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        sleeper.advance(by);
    }
    void connectedOnService() {
        EXPECT_EQ(nextState(), CloudLinkState::connecting());
        EXPECT_EQ(nextState(), CloudLinkState::connected());
        service.command({{"op", "waitDevice"}, {"device", signalingHostDevice}});
    }
    json serverAct(json action) {
        action["op"] = "wsAction";
        action["device"] = signalingHostDevice;
        return service.command(action);
    }
    // The host's connections once `count` of them have ended, oldest first.
    json endedLinks(std::size_t count) {
        return service.command({{"op", "waitLinksEnded"}, {"device", signalingHostDevice}, {"count", count}})["links"];
    }
    static std::vector<std::string> framesOf(const json& link) {
        std::vector<std::string> frames;
        for (const auto& frame : link["frames"]) frames.push_back(frame.get<std::string>());
        return frames;
    }
};

// No token, an upgrade answered 401 or 403, or a close with 1008 on an open link: the client
// stops as unauthorized and never tries again; an upgrade refusal never shows as connected.
TEST_F(SignalingClientOnServiceTest, ARefusedAccountStopsTheClientWithoutAnotherAttempt) {
    struct Row {
        const char* name;
        bool hasToken;
        std::optional<int> upgradeStatus;
        bool closeWith1008;
        std::vector<CloudLinkState> states;
        int connections;
    };
    const std::vector<Row> rows = {
        {"no token", false, std::nullopt, false, {CloudLinkState::unauthorized()}, 0},
        {"upgrade 401", true, 401, false, {CloudLinkState::connecting(), CloudLinkState::unauthorized()}, 1},
        {"upgrade 403", true, 403, false, {CloudLinkState::connecting(), CloudLinkState::unauthorized()}, 1},
        {"close 1008", true, std::nullopt, true,
         {CloudLinkState::connecting(), CloudLinkState::connected(), CloudLinkState::unauthorized()}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service.command({{"op", "reset"}});
        if (row.upgradeStatus) service.command({{"op", "ws"}, {"upgradeStatus", *row.upgradeStatus}});
        hasToken = row.hasToken;
        const int tokensBefore = tokenRequests;
        client->start();
        std::shared_ptr<CloudSignalingChannel> channel;
        std::vector<CloudLinkState> states;
        if (row.closeWith1008) {
            states.push_back(nextState());
            states.push_back(nextState());
            service.command({{"op", "waitDevice"}, {"device", signalingHostDevice}});
            // A session the server opened ends with the account.
            serverAct({{"action", "text"},
                       {"text", CloudEnvelope::open("00000000-0000-4000-8000-000000000001", std::nullopt,
                                                    *DeviceID::make(peerDevice)).jsonString()}});
            channel = loop.await(client->incomingSessions().next(asio::use_awaitable))->channel;
            serverAct({{"action", "close"}, {"code", 1008}, {"reason", "account"}});
        }
        while (states.empty() || states.back() != CloudLinkState::unauthorized()) states.push_back(nextState());
        EXPECT_EQ(states, row.states);
        // Nothing more: no backoff, no token asked again, no further connection.
        EXPECT_EQ(loop.await(client->currentState()), CloudLinkState::unauthorized());
        EXPECT_EQ(sleeper.pendingCount(1s), 0u);
        advance(120s);
        EXPECT_EQ(loop.await(client->currentState()), CloudLinkState::unauthorized());
        EXPECT_TRUE(pendingStates().empty());
        EXPECT_EQ(tokenRequests - tokensBefore, 1);
        EXPECT_EQ(service.command({{"op", "connections"}})["connections"], row.connections);
        if (channel) {
            EXPECT_EQ(loop.await(channel->rejectionCode()), "unauthorized");
            EXPECT_TRUE(channel->authorizationWasRevoked());
            EXPECT_EQ(loop.await(client->sessionCount()), 0u);
        }
        loop.await(client->stop());
        EXPECT_EQ(nextState(), CloudLinkState::stopped());
        service.command({{"op", "waitDeviceGone"}, {"device", signalingHostDevice}});
    }
}

// A server that stops answering pings loses the link with "pong timeout"; the client comes
// back after the backoff and sends its status line first on every new connection.
TEST_F(SignalingClientOnServiceTest, AWithheldPongReconnectsAfterTheBackoffAndTheStatusFollowsEachConnect) {
    loop.await(client->setStatus("Desk \n idle"));
    client->start();
    connectedOnService();
    service.command({{"op", "ws"}, {"withholdPong", true}});
    ASSERT_TRUE(sleeper.waitForSleep(25s));
    advance(25s);
    ASSERT_TRUE(sleeper.waitForSleep(10s));
    advance(10s);
    auto links = endedLinks(1);
    EXPECT_EQ(links[0]["closeCode"], 1001);
    EXPECT_EQ(links[0]["closeReason"], "pong timeout");
    EXPECT_EQ(framesOf(links[0]), (std::vector<std::string>{statusFrame, pingFrame}));
    // The connection lasted 35 s, long enough to count as stable: the first delay again.
    EXPECT_EQ(nextState(), CloudLinkState::backingOff(1s));

    service.command({{"op", "ws"}, {"withholdPong", false}});
    ASSERT_TRUE(sleeper.waitForSleep(1s));
    advance(1s);
    connectedOnService();
    // A pong in time keeps the link: the next heartbeat follows a full interval later.
    ASSERT_TRUE(sleeper.waitForSleep(25s));
    advance(25s);
    ASSERT_TRUE(sleeper.waitForSleep(25s));
    EXPECT_EQ(loop.await(client->currentState()), CloudLinkState::connected());

    // The server drops the link after 25 s: too short to be stable, so the delay doubles.
    serverAct({{"action", "close"}, {"code", 4000}, {"reason", "maintenance"}});
    EXPECT_EQ(nextState(), CloudLinkState::backingOff(2s));
    links = endedLinks(2);
    EXPECT_EQ(framesOf(links[1]), (std::vector<std::string>{statusFrame, pingFrame}));
    ASSERT_TRUE(sleeper.waitForSleep(2s));
    advance(2s);
    connectedOnService();
    loop.await(client->stop());
    links = endedLinks(3);
    EXPECT_EQ(framesOf(links[2]), std::vector<std::string>{statusFrame});
    EXPECT_EQ(links[2]["closeCode"], 1000);
    EXPECT_EQ(links[2]["closeReason"], "stop");
    EXPECT_EQ(tokenRequests.load(), 3);
}

// Frames over the envelope's limit, of any size, are dropped as they come in: the link stays,
// the envelope that follows each one is acted on, one line names each, and the process's memory
// does not grow with the frame.
TEST_F(SignalingClientOnServiceTest, OversizedFramesAreDroppedAndTheLinkStays) {
    CapturedLog log;
    client->start();
    connectedOnService();
    int opened = 0;
    for (std::size_t size : {std::size_t{65537}, std::size_t{131072}, std::size_t{1} << 20, std::size_t{16} << 20}) {
        SCOPED_TRACE(size);
        auto before = velto::testing::processmemory::residentKiB();
        ASSERT_TRUE(before && velto::testing::processmemory::resetPeak());
        serverAct({{"action", "text"}, {"bytes", size}});
        auto session = sessionNumber(++opened);
        serverAct({{"action", "text"},
                   {"text", CloudEnvelope::open(session, std::nullopt, *DeviceID::make(peerDevice)).jsonString()}});
        auto incoming = loop.await(client->incomingSessions().next(asio::use_awaitable));
        ASSERT_TRUE(incoming.has_value());
        EXPECT_EQ(incoming->session, session);
        auto peak = velto::testing::processmemory::peakKiB();
        ASSERT_TRUE(peak.has_value());
        auto grown = *peak > *before ? *peak - *before : 0;
        std::printf("a dropped frame of %zu bytes: peak resident memory %zu KiB over the %zu KiB before\n", size, grown,
                    *before);
        EXPECT_LT(grown, 1024u) << "KiB over the resident memory before the frame";
        EXPECT_EQ(log.count("dropped a signalling frame of " + std::to_string(size) + " bytes (over 65536)"), 1u);
    }
    EXPECT_EQ(loop.await(client->currentState()), CloudLinkState::connected());
    EXPECT_TRUE(pendingStates().empty());
    EXPECT_EQ(loop.await(client->sessionCount()), 4u);
    auto links = service.command({{"op", "links"}, {"device", signalingHostDevice}})["links"];
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["ended"], false);
}

// A frame the client cannot follow ends the link; the client reconnects after the backoff.
TEST_F(SignalingClientOnServiceTest, AStreamThatCannotBeFollowedEndsTheLink) {
    struct Row {
        const char* name;
        std::string raw;  // bytes the server writes below the WebSocket, as hex
    };
    const std::vector<Row> rows = {
        {"invalid UTF-8 in a text frame", "8102c328"},
        {"reserved bits set in a frame header", "f100"},
        {"a length over 2^63", "817f8000000000000000"},
    };
    client->start();
    std::size_t ended = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connectedOnService();
        serverAct({{"action", "raw"}, {"hex", row.raw}});
        auto state = nextState();
        EXPECT_EQ(state.state, CloudLinkState::Case::backingOff) << state;
        endedLinks(++ended);
        ASSERT_TRUE(sleeper.waitForSleep(state.delay));
        advance(state.delay);
    }
    connectedOnService();
}

// A server that upgrades and then stops reading: once the socket's buffers are full a send
// does not end, and at the write deadline the link ends and the client backs off (shown as the
// link down); when the server reads again the client is back. The deadline is short here; the
// default is 35 s, the heartbeat and pong deadline together.
TEST_F(SignalingClientOnServiceTest, AServerThatStopsReadingLosesTheLinkAtTheWriteDeadline) {
    CapturedLog log;
    EXPECT_EQ(BeastTransportOptions().writeTimeout, 35s);
    auto options = service.options();
    options.writeTimeout = 2s;
    client = makeClient(service.baseURL() + "/", options);
    client->start();
    connectedOnService();
    const std::string sdp(60000, 'v');
    auto signal = [&] {
        return client->sendSignal(sessionNumber(1), *DeviceID::make(peerDevice),
                                  SignalingMessage::offer(SignedSDP(sdp, "F", Bytes(65, 4), Bytes(64, 1))));
    };
    loop.await(signal());

    service.command({{"op", "stallReads"}, {"stall", true}});
    const auto stalled = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool failed = false;
    while (!failed && sent < 10000) {
        try {
            loop.await(signal(), 30s);
            ++sent;
        } catch (const WebSocketTransportError&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed) << sent << " signals all went out";
    auto state = nextState();
    const auto linkEnded = std::chrono::steady_clock::now();
    std::printf("%zu signals of 60 kB taken after the stall; the link ended %.2f s after the stall (write deadline %.0f s)\n",
                sent, std::chrono::duration<double>(linkEnded - stalled).count(),
                std::chrono::duration<double>(options.writeTimeout).count());
    EXPECT_EQ(state.state, CloudLinkState::Case::backingOff) << state;
    EXPECT_LT(linkEnded - stalled, 20s);
    EXPECT_THROW(loop.await(signal()), CloudSignalingError);
    // The log names the time-out, not the close that followed it.
    EXPECT_EQ(log.count("the signalling server has taken no data for 2 s; dropping the connection"), 1u);
    EXPECT_EQ(log.count("signalling link lost: The request timed out."), 1u);

    service.command({{"op", "stallReads"}, {"stall", false}});
    auto links = endedLinks(1);
    EXPECT_EQ(links[0]["closeCode"], nullptr) << "no close frame passes a server that does not read";
    ASSERT_TRUE(sleeper.waitForSleep(state.delay));
    advance(state.delay);
    connectedOnService();
    loop.await(signal());
    auto live = service.command({{"op", "links"}, {"device", signalingHostDevice}})["links"];
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1]["ended"], false);
}

// The stall patterns of a service that stops reading, on real clocks: the client's heartbeat,
// pong deadline and backoff and the transport's write time-out all in proportion to the host's
// own (ping every 25 s, pong within 10 s, write time-out 35 s), shrunk tenfold so that a row
// takes seconds. VELTO_CLOUD_STALL_REAL_TIME=1 runs them at the host's own times (by hand).
// Whatever the pattern, the link is given up within 40 s (shrunk alike) of the service's last
// read, with the time-out named in the log, and comes back once the service reads again.
struct StallPatternTest : ::testing::Test {
    static double scale() {
        const char* real = std::getenv("VELTO_CLOUD_STALL_REAL_TIME");
        return real && std::string(real) == "1" ? 1.0 : 0.1;
    }
    static std::chrono::nanoseconds scaled(std::chrono::nanoseconds duration) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(duration.count()) * scale()));
    }

    TestCloudService service;
    EngineLoop loop;
    std::shared_ptr<CloudSignalingClient> client;
    const std::chrono::nanoseconds heartbeat = scaled(25s);
    const std::chrono::nanoseconds pongDeadline = scaled(10s);

    StallPatternTest() {
        service.addToken("host-token", signalingHostDevice);
        auto options = service.options();
        EXPECT_EQ(options.writeTimeout, 35s);
        options.writeTimeout = scaled(options.writeTimeout);
        auto token = []() -> asio::awaitable<std::optional<std::string>> { co_return std::string("host-token"); };
        client = CloudSignalingClient::make(
            loop.executor(),
            CloudSignalingClient::Configuration{*boost::urls::parse_uri(service.baseURL() + "/"),
                                                *DeviceID::make(signalingHostDevice), token,
                                                std::make_shared<BeastWebSocketConnector>(loop.executor(), options),
                                                ReconnectBackoff(scaled(1s), scaled(60s), 0.2, scaled(30s)), heartbeat,
                                                pongDeadline, [] { return 0.5; }});
    }
    ~StallPatternTest() override {
        loop.await(client->stop());
        loop.stop();
    }

    CloudLinkState nextState(std::chrono::nanoseconds within) {
        auto state = loop.await(client->states().next(asio::use_awaitable), within);
        if (!state) throw std::runtime_error("states ended");
        return *state;
    }
    // 60 kB signals, one after the other, from `after` on, `every` apart, until a send fails.
    std::future<std::size_t> sendSignals(std::chrono::nanoseconds after, std::chrono::nanoseconds every) {
        auto sending = [](std::shared_ptr<CloudSignalingClient> client, std::chrono::nanoseconds after,
                          std::chrono::nanoseconds every) -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const std::string sdp(60000, 'v');
            std::size_t sent = 0;
            timer.expires_after(after);
            for (;;) {
                co_await timer.async_wait(asio::use_awaitable);
                try {
                    co_await client->sendSignal(sessionNumber(1), *DeviceID::make(peerDevice),
                                                SignalingMessage::offer(SignedSDP(sdp, "F", Bytes(65, 4), Bytes(64, 1))));
                } catch (const std::exception&) {
                    co_return sent;
                }
                ++sent;
                timer.expires_after(every);
            }
        };
        return asio::co_spawn(loop.executor(), sending(client, after, every), asio::use_future);
    }
};

TEST_F(StallPatternTest, AServiceThatStopsReadingLosesTheLinkWithin40SecondsWhateverTheHostSends) {
    struct Row {
        const char* name;
        // Right after the service answers a ping, or this long after the link came up.
        std::optional<std::chrono::nanoseconds> stallAfterConnect;
        // What the host sends from the stall on (in the host's own time): signals this long
        // after the stall, this far apart; none but its pings without.
        std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> signals;
    };
    const std::vector<Row> rows = {
        {"idle, stops right after a pong", std::nullopt, std::nullopt},
        {"pings only, stops between two pings", 15s, std::nullopt},
        {"fills its buffers at once, before the ping", std::nullopt, std::pair{2500ms, 0ns}},
        {"fills its buffers after the ping went out", std::nullopt, std::pair{27s, 0ns}},
        {"fills its buffers slowly, stuck before the ping", std::nullopt, std::pair{0ns, 125ms}},
        {"fills its buffers slowly, stuck after the ping", std::nullopt, std::pair{20s, 250ms}},
    };
    CapturedLog log;
    const auto generous = scaled(120s) + 20s;
    client->start();
    ASSERT_EQ(nextState(generous), CloudLinkState::connecting());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(nextState(generous), CloudLinkState::connected());
        service.command({{"op", "waitDevice"}, {"device", signalingHostDevice}});
        const auto linkLost = [&] {
            return log.count("signalling link lost: pong timeout") + log.count("signalling link lost: The request timed out.");
        };
        const auto lostBefore = linkLost();
        if (row.stallAfterConnect) {
            std::this_thread::sleep_for(scaled(*row.stallAfterConnect));
            service.command({{"op", "stallReads"}, {"stall", true}});
        } else {
            service.command({{"op", "stallReads"}, {"stall", true}, {"afterPong", true}});
            // The first pong comes a heartbeat after the link: the service answers a command
            // within 20 s, which is shorter than the host's own heartbeat.
            std::this_thread::sleep_for(heartbeat * 9 / 10);
        }
        const auto stalledAt = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(service.command({{"op", "waitStalled"}})["stalledAt"].get<std::int64_t>()));
        std::optional<std::future<std::size_t>> sending;
        if (row.signals) sending = sendSignals(scaled(row.signals->first), scaled(row.signals->second));

        auto state = nextState(generous);
        const auto given = std::chrono::steady_clock::now() - stalledAt;
        EXPECT_EQ(state.state, CloudLinkState::Case::backingOff) << state;
        std::size_t sent = 0;
        if (sending) {
            ASSERT_EQ(sending->wait_for(generous), std::future_status::ready);
            sent = sending->get();
        }
        std::printf("%s: link given up %.2f s after the service's last read (%zu signals of 60 kB taken; "
                    "heartbeat %.2f s, pong deadline %.2f s)\n",
                    row.name, std::chrono::duration<double>(given).count(), sent,
                    std::chrono::duration<double>(heartbeat).count(), std::chrono::duration<double>(pongDeadline).count());
        EXPECT_LE(given, scaled(40s));
        // Not before a ping sent after the stall has had its full time for the pong.
        EXPECT_GE(given, pongDeadline);
        EXPECT_EQ(linkLost(), lostBefore + 1) << "the log names the time-out that ended the link";
        EXPECT_EQ(log.count("signalling link lost: The WebSocket was closed (code 1000): closed"), 0u);

        // While the service reads nothing the next attempt cannot get through; once it reads,
        // the link is back.
        EXPECT_EQ(nextState(generous), CloudLinkState::connecting());
        service.command({{"op", "stallReads"}, {"stall", false}});
    }
    ASSERT_EQ(nextState(generous), CloudLinkState::connected());
    service.command({{"op", "waitDevice"}, {"device", signalingHostDevice}});
}

// The scheme of the base address is read in any case, as the address checks read it.
TEST_F(SignalingClientOnServiceTest, AnUpperCaseSchemeConnectsAsWell) {
    for (const char* scheme : {"https", "HTTPS", "Https"}) {
        SCOPED_TRACE(scheme);
        loop.await(client->stop());
        client = makeClient(service.baseURL(scheme) + "/", service.options());
        client->start();
        connectedOnService();
    }
}

TEST_F(SignalingClientOnServiceTest, AConnectionThatCompletesAfterStopIsClosedWithStopAndNeverUsed) {
    loop.await(client->setStatus("Desk idle"));
    service.command({{"op", "ws"}, {"holdUpgrades", true}});
    client->start();
    EXPECT_EQ(nextState(), CloudLinkState::connecting());
    service.command({{"op", "waitUpgradeHeld"}});
    loop.await(client->stop());
    EXPECT_EQ(nextState(), CloudLinkState::stopped());
    service.command({{"op", "ws"}, {"holdUpgrades", false}});
    auto links = endedLinks(1);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0]["frames"].empty());
    EXPECT_EQ(links[0]["closeCode"], 1000);
    EXPECT_EQ(links[0]["closeReason"], "stop");
    EXPECT_EQ(loop.await(client->currentState()), CloudLinkState::stopped());
    EXPECT_TRUE(pendingStates().empty());
}

}  // namespace
}  // namespace velto
