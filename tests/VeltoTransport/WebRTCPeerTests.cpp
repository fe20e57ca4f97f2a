// A host answerer and a client offerer on loopback, with the real engine in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Peer/WebRTCEngine.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"
#include "LoopbackPeers.h"

namespace velto::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


bool hasState(const std::vector<WebRTCPeerEvent>& events, WebRTCPeerConnectionState state) {
    return std::any_of(events.begin(), events.end(), [state](const WebRTCPeerEvent& e) {
        auto s = e.as<WebRTCPeerEvent::ConnectionState>();
        return s && s->state == state;
    });
}

TEST_F(WebRTCPeerTest, channelsOpenAndCarryMessagesUpToTheLimitBothWays) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    EXPECT_EQ(loop.await(host->localFingerprint()), std::nullopt);
    EXPECT_THROW(loop.await(host->send(Bytes{1}, "control")), WebRTCPeerError);

    const auto answer = negotiate();
    EXPECT_EQ(loop.await(host->localFingerprint()), SignedSDP::fingerprint(answer));
    EXPECT_NE(answer.find("profile-level-id=42e034"), std::string::npos);
    // The answer announces the limit the peer enforces, not the engine's own 262144: the engine
    // leaves the line out for 65,536, which is what its absence means to the other side.
    EXPECT_EQ(answer.find("a=max-message-size:"), std::string::npos) << answer;
    ASSERT_TRUE(hostEvents->waitForOpenChannels(4));
    ASSERT_TRUE(clientEvents->waitForOpenChannels(4));
    EXPECT_EQ(EventLog::openLabels(hostEvents->snapshot()), (std::set<std::string>{"control", "input", "files", "clipboard"}));
    EXPECT_TRUE(hostEvents->waitFor([](const auto& events, bool) { return hasState(events, WebRTCPeerConnectionState::connected); }));

    Bytes largest(WebRTCPeer::maxMessageBytes);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    for (const auto& channel : hostChannels) {
        loop.await(host->send(largest, channel.label));
        loop.await(client->send(Bytes{1, 2, 3}, channel.label));
    }
    ASSERT_TRUE(clientEvents->waitFor([](const auto& events, bool) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.template as<WebRTCPeerEvent::Message>() != nullptr; }) >= 4;
    }));
    ASSERT_TRUE(hostEvents->waitFor([](const auto& events, bool) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.template as<WebRTCPeerEvent::Message>() != nullptr; }) >= 4;
    }));
    for (const auto& message : clientEvents->messages()) EXPECT_EQ(message.data, largest) << message.label;
    for (const auto& message : hostEvents->messages()) EXPECT_EQ(message.data, (Bytes{1, 2, 3})) << message.label;

    // One byte more is refused before it reaches the channel, and logged once.
    std::vector<LogRecord> lines;
    auto previous = Log::setSink([&](const LogRecord& r) { lines.push_back(r); });
    try {
        loop.await(host->send(Bytes(WebRTCPeer::maxMessageBytes + 1), "control"));
        ADD_FAILURE() << "an oversized message was sent";
    } catch (const WebRTCPeerError& error) {
        EXPECT_EQ(error, WebRTCPeerError::messageTooLarge("control", 65537));
    }
    Log::setSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "refusing 65537-byte message on control: limit 65536");

    // Statistics give a direct route and a round-trip time once connected.
    std::optional<PeerSupportMetrics> metrics;
    // The first round trip is measured once a connectivity check has been answered.
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    while (!(metrics && metrics->roundTripMilliseconds) && std::chrono::steady_clock::now() < giveUp) {
        metrics = loop.await(host->sampleSupportMetrics());
    }
    ASSERT_TRUE(metrics && metrics->roundTripMilliseconds);
    EXPECT_GE(*metrics->roundTripMilliseconds, 0.0);
    EXPECT_EQ(metrics->route, SupportRoute::direct);
    EXPECT_EQ(loop.await(host->sampleVideoPath()), std::nullopt);  // no frame encoded yet
    EXPECT_EQ(loop.await(host->sampleInboundDecoder()), std::nullopt);  // the host receives no video

    // Closing after connection: the host's stream ends without a further event; the client
    // sees its open channels close and fails.
    const auto before = hostEvents->withoutCandidates().size();
    loop.await(host->close());
    ASSERT_TRUE(hostEvents->waitForEnd());
    EXPECT_EQ(hostEvents->withoutCandidates().size(), before);
    EXPECT_THROW(loop.await(host->send(Bytes{1}, "control")), WebRTCPeerError);
    ASSERT_TRUE(clientEvents->waitForEnd());
    const auto clientSeen = clientEvents->snapshot();
    auto last = clientSeen.back().as<WebRTCPeerEvent::ConnectionState>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->state, WebRTCPeerConnectionState::failed);
    EXPECT_THROW(loop.await(client->send(Bytes{1}, "control")), WebRTCPeerError);
}

TEST_F(WebRTCPeerTest, refusedInboundChannelFailsTheAnswererWithTheRefusal) {
    struct Case {
        std::vector<DataChannelSpec> offered;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {{{"control"}, {"telemetry"}},
         R"(protocol violation: refused inbound data channel "telemetry" (ordered true, maxRetransmits 65535, maxPacketLifeTime 65535))"},
        {{{"control"}, {"control"}},
         R"(protocol violation: refused inbound data channel "control" (ordered true, maxRetransmits 65535, maxPacketLifeTime 65535))"},
        {{{"control"}, {"input"}, {"files"}, {"clipboard"}, {"input"}},
         R"(protocol violation: refused inbound data channel "input" (ordered true, maxRetransmits 65535, maxPacketLifeTime 65535))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        hostEvents = std::make_shared<EventLog>();
        clientEvents = std::make_shared<EventLog>();
        std::mutex linesMutex;
        std::condition_variable logged;
        std::vector<std::string> lines;
        auto previous = Log::setSink([&](const LogRecord& r) {
            {
                std::lock_guard guard(linesMutex);
                lines.push_back(r.message);
            }
            logged.notify_all();
        });
        host = makePeer(WebRTCPeer::Role::answerer);
        client = makePeer(WebRTCPeer::Role::offerer, c.offered);
        negotiate();
        ASSERT_TRUE(hostEvents->waitForEnd());
        const auto hostSeen = hostEvents->snapshot();
        auto last = hostSeen.back().as<WebRTCPeerEvent::ConnectionState>();
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->state, WebRTCPeerConnectionState::failed);
        {
            // The reason is logged once, after the stream has ended.
            std::unique_lock guard(linesMutex);
            const auto line = "closing peer: " + c.refusal;
            EXPECT_TRUE(logged.wait_for(guard, deadline, [&] { return std::count(lines.begin(), lines.end(), line) > 0; }));
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
        }
        // The failure handler then closes the peer on its own strand.
        bool closed = false;
        for (int attempt = 0; attempt < 1000 && !closed; ++attempt) {
            try {
                loop.await(host->send(Bytes{1}, "control"));
            } catch (const WebRTCPeerError& error) {
                closed = error == WebRTCPeerError::closed();
            }
        }
        EXPECT_TRUE(closed);
        loop.await(client->close());
        Log::setSink(previous);
    }
}

TEST_F(WebRTCPeerTest, the257thBufferedCandidateClosesThePeer) {
    host = makePeer(WebRTCPeer::Role::answerer);
    asio::co_spawn(loop.executor(), pump(host, {}, hostEvents), asio::detached);
    auto candidate = [](int i) {
        return ICECandidate{"candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + i) +
                                " typ host",
                            0, "0"};
    };
    for (int i = 0; i < 256; ++i) loop.await(host->add(candidate(i)));
    try {
        loop.await(host->add(candidate(256)));
        ADD_FAILURE() << "the 257th candidate was kept";
    } catch (const WebRTCPeerError& error) {
        EXPECT_EQ(error, WebRTCPeerError::overflow());
    }
    ASSERT_TRUE(hostEvents->waitForEnd());
    EXPECT_TRUE(hostEvents->snapshot().empty());
    try {
        loop.await(host->add(candidate(257)));
        ADD_FAILURE() << "a candidate was taken after close";
    } catch (const WebRTCPeerError& error) {
        EXPECT_EQ(error, WebRTCPeerError::closed());
    }
}

TEST_F(WebRTCPeerTest, operationsOfTheOtherRoleFailWithWrongRoleEvenWhenClosed) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    for (int closed = 0; closed < 2; ++closed) {
        SCOPED_TRACE(closed ? "closed" : "open");
        auto expectError = [&](auto operation, const WebRTCPeerError& expected) {
            try {
                loop.await(std::move(operation));
                ADD_FAILURE() << "no error";
            } catch (const WebRTCPeerError& error) {
                EXPECT_EQ(error, expected);
            }
        };
        expectError(host->createOffer(), WebRTCPeerError::wrongRole());
        expectError(client->acceptOffer("v=0"), WebRTCPeerError::wrongRole());
        expectError(host->acceptAnswer("v=0"), WebRTCPeerError::wrongRole());
        loop.await(host->close());
        loop.await(client->close());
        loop.await(host->close());  // a second close changes nothing
    }
    try {
        loop.await(host->acceptOffer("v=0"));
        ADD_FAILURE() << "no error";
    } catch (const WebRTCPeerError& error) {
        EXPECT_EQ(error, WebRTCPeerError::closed());
    }
}

TEST_F(WebRTCPeerTest, closingDuringNegotiationEndsCleanly) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    startPumps();
    const auto offer = loop.await(client->createOffer());
    // The answer is still waiting for the stack when close() runs; it must end without
    // touching a released connection, and the peer may go away right after.
    auto answering = asio::co_spawn(loop.executor(), host->acceptOffer(offer), asio::use_future);
    loop.await(host->close());
    ASSERT_EQ(answering.wait_for(deadline), std::future_status::ready);
    try {
        answering.get();
    } catch (const std::exception&) {
        // The stack may refuse the steps after the close; either outcome is clean.
    }
    ASSERT_TRUE(hostEvents->waitForEnd());
    EXPECT_TRUE(hostEvents->withoutCandidates().empty());
    host.reset();
    loop.await(client->close());
    ASSERT_TRUE(clientEvents->waitForEnd());
}

// The engine's threads, by the names its factories give them ("velto-answer-net", ...).
std::set<std::string> engineThreads() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("velto-answer", 0) == 0 || name.rfind("velto-offer", 0) == 0) names.insert(name);
    }
    return names;
}

// The program's last step closes the engine: never under a peer that still lives, closed or
// not; once the last one is gone, every thread of the engine ends, and a later peer makes the
// engine again.
TEST_F(WebRTCPeerTest, theEngineClosesOnlyOnceEveryPeerIsGoneAndIsMadeAgainOnUse) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    negotiate();
    ASSERT_TRUE(hostEvents->waitForOpenChannels(4));
    EXPECT_EQ(engineThreads().size(), 6u) << "network, worker and signalling threads of both factories";
    EXPECT_FALSE(closeWebRTCEngine()) << "two open peers";
    loop.await(host->close());
    loop.await(client->close());
    EXPECT_FALSE(closeWebRTCEngine()) << "closed peers still hold their connections";
    ASSERT_TRUE(hostEvents->waitForEnd());
    ASSERT_TRUE(clientEvents->waitForEnd());
    host.reset();
    client.reset();
    // The client's log holds its remote video track, an object of the engine too.
    hostEvents = std::make_shared<EventLog>();
    clientEvents = std::make_shared<EventLog>();
    // The pumps let go of the peers once they have seen their streams end.
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    bool closed = false;
    while (!(closed = closeWebRTCEngine()) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(engineThreads(), std::set<std::string>{});

    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    negotiate();
    EXPECT_TRUE(hostEvents->waitForOpenChannels(4));
    EXPECT_TRUE(clientEvents->waitForOpenChannels(4));
}

// The answering engine sends the first format of the offer it supports; a client that lists VP8
// first still gets H.264 from the host.
TEST_F(WebRTCPeerTest, theHostAnswersWithH264EvenWhenTheOfferListsVP8First) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    auto offer = loop.await(client->createOffer());
    // Put the VP8 payload type first in the video section, as such a client would.
    const auto vp8 = offer.find(" VP8/90000");
    ASSERT_NE(vp8, std::string::npos);
    const auto vp8Type = offer.substr(offer.rfind("a=rtpmap:", vp8) + 9, vp8 - offer.rfind("a=rtpmap:", vp8) - 9);
    const auto mline = offer.find("m=video ");
    const auto mlineEnd = offer.find("\r\n", mline);
    std::string line = offer.substr(mline, mlineEnd - mline);
    line.erase(line.find(" " + vp8Type + " "), vp8Type.size() + 1);
    const auto formats = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
    line.insert(formats, " " + vp8Type);
    offer.replace(mline, mlineEnd - mline, line);

    const auto answer = loop.await(host->acceptOffer(offer));
    const auto answerLine = answer.substr(answer.find("m=video "), answer.find("\r\n", answer.find("m=video ")) - answer.find("m=video "));
    const auto first = answerLine.substr(answerLine.rfind("SAVPF ") + 6, answerLine.find(' ', answerLine.rfind("SAVPF ") + 6) - answerLine.rfind("SAVPF ") - 6);
    const auto rtpmap = answer.find("a=rtpmap:" + first + " ");
    ASSERT_NE(rtpmap, std::string::npos);
    EXPECT_EQ(answer.substr(rtpmap + 10 + first.size(), 4), "H264") << answerLine;
}

}  // namespace
}  // namespace velto::transport
