/*
 * Checks that peer errors and events behave as plain values and that the event stream keeps its
 * bounds, without opening a connection. Errors and events are built through their factory
 * functions and compared with ==, so a mismatch in case or payload shows up directly. The stream
 * test holds both ends of one stream: it fills the queue through the continuation, finishes it,
 * and then reads back from the other end.
 */
#include "VeltoTransport/Peer/WebRTCPeerError.h"
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"

#include <gtest/gtest.h>

using namespace velto::transport;

TEST(WebRTCPeerError, EqualityComparesCaseAndEveryPayload) {
    struct Row {
        WebRTCPeerError a, b;
        bool equal;
    };
    // Unequal rows differ in one respect: the size, the label or the case. channelNotOpen and
    // sendFailed carry the same label here, so only the case can tell them apart.
    const Row rows[] = {
        {WebRTCPeerError::messageTooLarge("control", 70000), WebRTCPeerError::messageTooLarge("control", 70000), true},
        {WebRTCPeerError::messageTooLarge("control", 70000), WebRTCPeerError::messageTooLarge("control", 70001), false},
        {WebRTCPeerError::messageTooLarge("control", 70000), WebRTCPeerError::messageTooLarge("input", 70000), false},
        {WebRTCPeerError::closed(), WebRTCPeerError::closed(), true},
        {WebRTCPeerError::closed(), WebRTCPeerError::overflow(), false},
        {WebRTCPeerError::channelNotOpen("files"), WebRTCPeerError::sendFailed("files"), false},
        {WebRTCPeerError::negotiation("audio sender has no encodings"),
         WebRTCPeerError::negotiation("audio sender has no encodings"), true},
    };
    for (const auto& row : rows) EXPECT_EQ(row.a == row.b, row.equal) << row.a.what() << " / " << row.b.what();
}

TEST(WebRTCPeerError, DescriptionsNameThePayload) {
    EXPECT_STREQ(WebRTCPeerError::negotiation("video direction: refused").what(),
                 "WebRTC negotiation failed: video direction: refused");
    // 65537 is the smallest size over the limit. The limit in the text is not passed in by the
    // caller.
    EXPECT_STREQ(WebRTCPeerError::messageTooLarge("clipboard", 65537).what(),
                 "65537-byte message on clipboard exceeds the limit of 65536 bytes");
    EXPECT_STREQ(WebRTCPeerError::channelNotOpen("files").what(), "data channel files is not open");
    EXPECT_EQ(WebRTCPeerError::overflow().errorCase(), WebRTCPeerError::Case::overflow);
}

TEST(WebRTCPeerEvent, EventsCompareByCaseAndPayload) {
    using Event = WebRTCPeerVocabulary::Event;
    EXPECT_EQ(Event::message("input", {1, 2}), Event::message("input", {1, 2}));
    EXPECT_NE(Event::message("input", {1, 2}), Event::message("input", {1, 3}));
    EXPECT_NE(Event::channelOpen("control"), Event::message("control", {}));
    EXPECT_EQ(Event::connectionState(WebRTCPeerConnectionState::failed).as<Event::ConnectionState>()->state,
              WebRTCPeerConnectionState::failed);
    EXPECT_EQ(toString(WebRTCPeerConnectionState::new_), "new");

    velto::ICECandidate candidate{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", 0, "0"};
    auto other = candidate;
    // The copy now differs only in its optional sdpMid, "0" against no value, so equality has to
    // look at that field too.
    other.sdpMid.reset();
    EXPECT_EQ(Event::localCandidate(candidate), Event::localCandidate(candidate));
    EXPECT_NE(Event::localCandidate(candidate), Event::localCandidate(other));
}

TEST(WebRTCPeerEvent, StreamKeepsTheOldestEventsUpToTheLimit) {
    auto [events, continuation] = makeWebRTCPeerEventStream();
    for (std::size_t i = 0; i < WebRTCPeerVocabulary::maxBufferedEvents; ++i) {
        ASSERT_EQ(continuation.yield(WebRTCPeerEvent::channelOpen(std::to_string(i))), velto::StreamYieldResult::enqueued);
    }
    // The queue already holds 1024 events, so the newest one is refused and the oldest stay. Even
    // a failed state gets no precedence.
    EXPECT_EQ(continuation.yield(WebRTCPeerEvent::connectionState(WebRTCPeerConnectionState::failed)),
              velto::StreamYieldResult::dropped);
    // Finishing does not discard what is queued: the loop below still reads events 0 to 1023 in
    // order, and only then is the stream drained.
    continuation.finish();
    std::size_t received = 0;
    while (auto event = events.tryNext()) {
        EXPECT_EQ(*event, WebRTCPeerEvent::channelOpen(std::to_string(received)));
        ++received;
    }
    EXPECT_EQ(received, 1024u);
    EXPECT_TRUE(events.isDrained());
}
