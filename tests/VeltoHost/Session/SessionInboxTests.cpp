/*
 * Exercises the queue that feeds a session from three sources, each with its own allowance of
 * waiting inputs. post() counts an input against its source and markTaken() gives the place back,
 * so a consumer has to call it for what it takes. One input past an allowance ends the stream, yet
 * what was already queued can still be read. An emergency stop goes around the counting and closes
 * the inbox to later posts.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "VeltoHost/Session/SessionInbox.h"

namespace velto::host {
namespace {

using Source = SessionInbox::Source;

// Gives one sample input for a source. The content does not matter to these tests, only which
// allowance it is counted against.
SessionInput inputOf(Source source) {
    switch (source) {
    case Source::signaling: return SessionInput::Signaling{SignalingMessage::bye("x")};
    case Source::peer: return SessionInput::Peer{transport::WebRTCPeerEvent::channelOpen("control")};
    case Source::local: return SessionInput::LingerEnded{};
    }
    // Reached only by a value outside the three cases; it gives the function a result on every
    // path.
    return SessionInput::LingerEnded{};
}

// Empties the stream without waiting and without markTaken(), so the pending counts stay as they
// were. Tests that look at counts afterwards depend on that.
std::vector<SessionInput> drain(SessionInbox& inbox) {
    std::vector<SessionInput> taken;
    while (auto input = inbox.stream().tryNext()) taken.push_back(*input);
    return taken;
}

TEST(SessionInbox, EachSourceOverflowsOnePastItsOwnLimitAfterDeliveringWhatWaits) {
    struct Case {
        Source source;
        std::size_t limit;
    };
    // With signaling, one peer and one local input go in first, then 64 signaling inputs fit and
    // the 65th overflows. The drain then finds 64 + 2 = 66 inputs, as neither the 65th nor the
    // later local one was queued.
    const Case cases[] = {{Source::signaling, 64}, {Source::peer, 1024}, {Source::local, 8}};
    for (const auto& c : cases) {
        SessionInbox inbox;
        EXPECT_EQ(SessionInbox::pendingLimit(c.source), c.limit);
        // The other sources' allowances are not used up by this one.
        for (auto other : SessionInbox::allSources) {
            if (other != c.source) inbox.post(inputOf(other));
        }
        for (std::size_t i = 0; i < c.limit; ++i) inbox.post(inputOf(c.source));
        EXPECT_FALSE(inbox.isOverflowed());
        EXPECT_EQ(inbox.pending(c.source), c.limit);
        inbox.post(inputOf(c.source));
        EXPECT_TRUE(inbox.isOverflowed());
        // In the signaling and peer rounds only one local input is waiting out of 8, so it is the
        // overflow and not the local limit that turns this one away.
        inbox.post(inputOf(Source::local));  // dropped once overflowed
        EXPECT_EQ(drain(inbox).size(), c.limit + 2);
        EXPECT_TRUE(inbox.stream().isDrained());
    }
}

// Posts 1000 signaling inputs against an allowance of 64. That works because the limit is on
// inputs waiting at one time, not on the total, and each is marked taken before the next is
// posted.
TEST(SessionInbox, AConsumerThatKeepsUpNeverOverflowsIt) {
    SessionInbox inbox;
    for (int i = 0; i < 1000; ++i) {
        inbox.post(inputOf(Source::signaling));
        auto input = inbox.stream().tryNext();
        ASSERT_TRUE(input);
        inbox.markTaken(*input);
    }
    EXPECT_FALSE(inbox.isOverflowed());
    EXPECT_EQ(inbox.pending(Source::signaling), 0u);
    // Taking more than was counted never goes below zero.
    inbox.markTaken(inputOf(Source::signaling));
    EXPECT_EQ(inbox.pending(Source::signaling), 0u);
}

TEST(SessionInbox, EndedInputsCountAgainstTheirSource) {
    EXPECT_EQ(SessionInbox::source(SessionInput::SignalingEnded{}), Source::signaling);
    EXPECT_EQ(SessionInbox::source(SessionInput::PeerEnded{}), Source::peer);
    // Inputs that come from neither the signaling channel nor the peer share the local allowance
    // of 8.
    for (SessionInput input : {SessionInput(SessionInput::Decision{PairingDecision::deny()}),
                               SessionInput(SessionInput::CaptureGaveUp{"capture"}),
                               SessionInput(SessionInput::CurtainEnded{"locked"}),
                               SessionInput(SessionInput::ApprovalTimedOut{}), SessionInput(SessionInput::PreAuthDeadline{}),
                               SessionInput(SessionInput::LingerEnded{}), SessionInput(SessionInput::EmergencyStop{})}) {
        EXPECT_EQ(SessionInbox::source(input), Source::local);
    }
}

// The stop must get through even when the local allowance is used up, so it is queued without
// being counted. The second request adds nothing: the drain finds the signaling input and one
// stop.
TEST(SessionInbox, AnEmergencyStopIsQueuedOnceUncountedAndShutsTheInbox) {
    SessionInbox inbox;
    inbox.post(inputOf(Source::signaling));
    inbox.requestEmergencyStop();
    inbox.requestEmergencyStop();
    EXPECT_TRUE(inbox.isEmergencyStopped());
    EXPECT_EQ(inbox.pending(Source::local), 0u);
    inbox.post(SessionInput::SignalingEnded{});  // dropped, counts unchanged
    EXPECT_EQ(inbox.pending(Source::signaling), 1u);
    auto taken = drain(inbox);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken[1].get<SessionInput::EmergencyStop>());
    // The stop belongs to the local source but was not counted when queued, so taking it must
    // leave that count at 0.
    inbox.markTaken(taken[1]);
    EXPECT_EQ(inbox.pending(Source::local), 0u);

    // After an overflow the flag is still set, but nothing more reaches the ended stream.
    SessionInbox flooded;
    // Eight local inputs fit and the ninth overflows, which ends the stream before the stop is
    // requested. The drain therefore finds 8 inputs and no stop, and only the flag tells of it.
    for (int i = 0; i < 9; ++i) flooded.post(inputOf(Source::local));
    flooded.requestEmergencyStop();
    EXPECT_TRUE(flooded.isEmergencyStopped());
    EXPECT_EQ(drain(flooded).size(), 8u);
}

TEST(SessionInbox, InputsFromManyThreadsArriveInTheOrderTheyWereAccepted) {
    SessionInbox inbox;
    boost::asio::io_context io;
    std::vector<SessionInput> received;
    // The coroutine is spawned before a thread runs the io_context, because run() returns at once
    // when there is no work.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The loop ends when next() yields nothing, which happens after finish() once the
            // queued inputs have been delivered.
            while (auto input = co_await inbox.stream().next()) {
                inbox.markTaken(*input);
                received.push_back(*input);
            }
        },
        boost::asio::detached);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&inbox, p] {
            for (int i = 0; i < 200; ++i) {
                auto text = std::to_string(i);
                // The label carries the producer's number and the data its running index, so the
                // order can be checked per producer afterwards.
                inbox.post(SessionInput::Peer{
                    transport::WebRTCPeerEvent::message(std::to_string(p), Bytes(text.begin(), text.end()))});
            }
        });
    }
    std::thread consumer([&] { io.run(); });
    // The producers are joined before finish() so that no post comes after the end, and the
    // consumer is joined before received is read, since its thread fills that vector.
    for (auto& t : producers) t.join();
    inbox.finish();
    consumer.join();
    // 800 peer events stay within the peer allowance; each producer's arrive in its order.
    ASSERT_EQ(received.size(), 800u);
    // A missing label starts at 0, so each producer's indexes must run 0, 1, 2 and so on without a
    // gap. How the four producers interleave is left open.
    std::map<std::string, int> next;
    for (const auto& input : received) {
        const auto* message = input.get<SessionInput::Peer>()->event.as<transport::WebRTCPeerEvent::Message>();
        EXPECT_EQ(std::stoi(std::string(message->data.begin(), message->data.end())), next[message->label]++);
    }
}

}  // namespace
}  // namespace velto::host
