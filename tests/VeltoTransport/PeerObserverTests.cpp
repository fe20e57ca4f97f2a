// The observer against a stand-in data channel: admission, open and close checks, the message
// limit and the event stream's bounds, without a connection.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "api/data_channel_interface.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Peer/PeerObserver.h"

namespace velto::transport {
namespace {

// A channel whose state moves only when a test says so. It keeps a bare pointer to one observer,
// so hasObserver() shows whether the code under test has detached itself.
class FakeChannel : public webrtc::DataChannelInterface {
public:
    FakeChannel(std::string label, DataState state, bool ordered = true, absl::optional<int> maxRetransmits = {},
                absl::optional<int> maxPacketLifeTime = {})
        : label_(std::move(label)), state_(state), ordered_(ordered), maxRetransmits_(maxRetransmits),
          maxPacketLifeTime_(maxPacketLifeTime) {}

    void RegisterObserver(webrtc::DataChannelObserver* observer) override { observer_ = observer; }
    void UnregisterObserver() override { observer_ = nullptr; }
    std::string label() const override { return label_; }
    // Reliable means ordered with neither limit set. A retransmit limit of 0 still counts as set,
    // because the optional holds a value.
    bool reliable() const override { return ordered_ && !maxRetransmits_ && !maxPacketLifeTime_; }
    bool ordered() const override { return ordered_; }
    absl::optional<int> maxRetransmitsOpt() const override { return maxRetransmits_; }
    absl::optional<int> maxPacketLifeTime() const override { return maxPacketLifeTime_; }
    int id() const override { return 0; }
    DataState state() const override { return state_; }
    uint32_t messages_sent() const override { return 0; }
    uint64_t bytes_sent() const override { return 0; }
    uint32_t messages_received() const override { return 0; }
    uint64_t bytes_received() const override { return 0; }
    uint64_t buffered_amount() const override { return 0; }
    // Only sets a flag: the state stays as it was and the observer is not called. A test that
    // wants the closing notifications has to send them with become().
    void Close() override { closed = true; }
    bool Send(const webrtc::DataBuffer&) override { return true; }

    // What the stack does when the channel's state changes or a message arrives.
    void become(DataState state) {
        // The new state is stored before the callback, because OnStateChange carries no argument
        // and an observer has to ask state() for it.
        state_ = state;
        if (observer_) observer_->OnStateChange();
    }
    void receive(std::size_t bytes) {
        // The buffer is made from a length alone, so tests may check the size of the message but
        // not its bytes. The last argument marks it as binary.
        if (observer_) observer_->OnMessage(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes), true));
    }
    bool hasObserver() const { return observer_ != nullptr; }

    bool closed = false;

private:
    std::string label_;
    DataState state_;
    bool ordered_;
    absl::optional<int> maxRetransmits_;
    absl::optional<int> maxPacketLifeTime_;
    webrtc::DataChannelObserver* observer_ = nullptr;
};

// Makes an ordered channel without limits, so whether it is admitted depends on its label and on
// what the observer has seen before.
rtc::scoped_refptr<FakeChannel> channel(std::string label, webrtc::DataChannelInterface::DataState state =
                                                                webrtc::DataChannelInterface::kConnecting) {
    return rtc::make_ref_counted<FakeChannel>(std::move(label), state);
}

const std::vector<DataChannelSpec> hostChannels{{"control"}, {"input"}, {"files"}, {"clipboard"}};

class PeerObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures this fixture, so TearDown must put the previous sink back before the
        // fixture is destroyed. Otherwise a later log line would write into freed memory.
        previousSink_ = Log::setSink([this](const LogRecord& r) {
            std::lock_guard guard(mutex_);
            lines_.push_back(r.message);
            levels_.push_back(r.level);
        });
        makeObserver(hostChannels);
    }
    void TearDown() override { Log::setSink(previousSink_); }

    // Swaps in a fresh stream and observer, so one test can run several cases. The failure count
    // is cleared after the swap, but captured log lines stay, which is why tests look at
    // lines().back() for the latest case.
    void makeObserver(const std::vector<DataChannelSpec>& inbound) {
        auto [stream, continuation] = makeWebRTCPeerEventStream();
        stream_ = std::make_unique<WebRTCPeerEventStream>(std::move(stream));
        observer_ = PeerObserver::make(std::move(continuation), inbound);
        failures_ = 0;
        observer_->setOnFailure([this] { ++failures_; });
    }

    // Every event taken so far, and whether the stream has ended.
    std::vector<WebRTCPeerEvent> drain() {
        // Takes what is queued now and does not wait for more. The end of the stream is checked
        // separately with isDrained(), after the queue has been emptied here.
        std::vector<WebRTCPeerEvent> events;
        while (auto event = stream_->tryNext()) events.push_back(std::move(*event));
        return events;
    }

    // The level of the first line that says `message`.
    std::optional<LogLevel> levelOf(const std::string& message) {
        // Texts and levels are appended together under this lock, so the same index in both
        // vectors belongs to one log record.
        std::lock_guard guard(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i] == message) return levels_[i];
        }
        return std::nullopt;
    }
    std::vector<std::string> lines() {
        // Returns a copy, so callers can go through the lines after the lock is gone while the
        // sink goes on adding to the original.
        std::lock_guard guard(mutex_);
        return lines_;
    }

    std::unique_ptr<WebRTCPeerEventStream> stream_;
    std::shared_ptr<PeerObserver> observer_;
    int failures_ = 0;

private:
    Log::Sink previousSink_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<LogLevel> levels_;
};

// A failing observer puts this event last in the stream, provided the queue still has room for it.
const WebRTCPeerEvent failed = WebRTCPeerEvent::connectionState(WebRTCPeerConnectionState::failed);

TEST_F(PeerObserverTest, refusesChannelsOutsideTheExpectedReliableOnes) {
    struct Case {
        std::string label;
        bool ordered;
        absl::optional<int> maxRetransmits;
        absl::optional<int> maxPacketLifeTime;
        std::string details;
    };
    // Each row breaks one rule: an unknown label, unordered delivery, a retransmit limit, or a
    // lifetime limit. An unset limit appears as 65535 in the log text, so the "input" row, with
    // its limit of 0, prints 0 and stays distinct from no limit.
    const std::vector<Case> cases{
        {"telemetry", true, {}, {}, "(ordered true, maxRetransmits 65535, maxPacketLifeTime 65535)"},
        {"control", false, {}, {}, "(ordered false, maxRetransmits 65535, maxPacketLifeTime 65535)"},
        {"input", true, 0, {}, "(ordered true, maxRetransmits 0, maxPacketLifeTime 65535)"},
        {"files", true, {}, 3000, "(ordered true, maxRetransmits 65535, maxPacketLifeTime 3000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A refusal fails the observer and ends its stream, so each case needs a new pair. Without
        // it the failure count and the drained events would mix between cases.
        makeObserver(hostChannels);
        auto refused = rtc::make_ref_counted<FakeChannel>(c.label, webrtc::DataChannelInterface::kOpen, c.ordered,
                                                          c.maxRetransmits, c.maxPacketLifeTime);
        observer_->OnDataChannel(refused);
        // Refusal has to leave no trace of the channel: it is closed, has no observer attached and
        // cannot be looked up by label. The consumer sees one failed event and then the end.
        EXPECT_TRUE(refused->closed);
        EXPECT_FALSE(refused->hasObserver());
        EXPECT_EQ(observer_->channel(c.label), nullptr);
        EXPECT_EQ(drain(), std::vector<WebRTCPeerEvent>{failed});
        EXPECT_TRUE(stream_->isDrained());
        EXPECT_EQ(failures_, 1);
        EXPECT_EQ(lines().back(), "closing peer: protocol violation: refused inbound data channel \"" + c.label + "\" " + c.details);
    }
}

TEST_F(PeerObserverTest, admitsTheFourChannelsInAnyOrderAndRefusesAFifth) {
    for (const auto* label : {"clipboard", "files", "control", "input"}) observer_->OnDataChannel(channel(label));
    EXPECT_EQ(failures_, 0);
    // All four labels are used up by now, so a fifth channel can only repeat one or bring an
    // unknown one. Here "control" is refused although its label and settings are acceptable.
    auto fifth = channel("control");
    observer_->OnDataChannel(fifth);
    EXPECT_TRUE(fifth->closed);
    EXPECT_EQ(failures_, 1);
}

TEST_F(PeerObserverTest, aLabelStaysTakenAfterItsChannelClosedUnopened) {
    auto first = channel("control");
    observer_->OnDataChannel(first);
    // The channel goes from connecting to closed without ever being open. That is neither a
    // failure nor an event, unlike the loss of an open channel.
    first->become(webrtc::DataChannelInterface::kClosed);
    EXPECT_EQ(failures_, 0);
    EXPECT_TRUE(drain().empty());
    // The closed channel does not give its label back, so a second "control" counts as a duplicate
    // and fails the peer.
    observer_->OnDataChannel(channel("control"));
    EXPECT_EQ(failures_, 1);
}

TEST_F(PeerObserverTest, reportsEachChannelOpenOnceAndFailsWhenAnOpenChannelCloses) {
    // This channel is open before the observer gets it, so no state change would announce it and
    // OnDataChannel has to report it. The repeated open notification that follows must not add a
    // second event. "input" takes the other path and is reported from its state change.
    auto control = channel("control", webrtc::DataChannelInterface::kOpen);
    observer_->OnDataChannel(control);
    control->become(webrtc::DataChannelInterface::kOpen);
    auto input = channel("input");
    observer_->OnDataChannel(input);
    input->become(webrtc::DataChannelInterface::kOpen);
    EXPECT_EQ(drain(), (std::vector<WebRTCPeerEvent>{WebRTCPeerEvent::channelOpen("control"),
                                                     WebRTCPeerEvent::channelOpen("input")}));

    // Closing is already enough to fail the peer; the observer does not wait for the closed state.
    control->become(webrtc::DataChannelInterface::kClosing);
    control->become(webrtc::DataChannelInterface::kClosed);  // the second failure does nothing
    EXPECT_EQ(drain(), std::vector<WebRTCPeerEvent>{failed});
    EXPECT_EQ(failures_, 1);
    const auto logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "closing peer: channel control closed"), 1);
    // The client closing its channel is how a session ends: not an error of the host.
    EXPECT_EQ(levelOf("closing peer: channel control closed"), LogLevel::notice);
    // Failure is for the whole peer: the observer also lets go of "input", which is itself still
    // open.
    EXPECT_FALSE(input->hasObserver());
}

TEST_F(PeerObserverTest, deliversMessagesUpToTheLimitAndFailsOnALargerOne) {
    auto files = channel("files", webrtc::DataChannelInterface::kOpen);
    observer_->OnDataChannel(files);
    // The limit is inclusive: 65536 bytes are delivered and 65537 fail the peer. The three events
    // are therefore the channel opening, the first message and the failure, and the larger message
    // never reaches the consumer.
    files->receive(WebRTCPeerLimits::maxMessageBytes);
    files->receive(WebRTCPeerLimits::maxMessageBytes + 1);
    auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    ASSERT_NE(events[1].as<WebRTCPeerEvent::Message>(), nullptr);
    EXPECT_EQ(events[1].as<WebRTCPeerEvent::Message>()->data.size(), WebRTCPeerLimits::maxMessageBytes);
    EXPECT_EQ(events[2], failed);
    EXPECT_EQ(lines().back(), "closing peer: protocol violation: 65537-byte message on files, limit 65536");
    EXPECT_EQ(levelOf(lines().back()), LogLevel::error) << "a client that breaks the protocol is an error";
}

TEST_F(PeerObserverTest, aConsumerTooFarBehindGetsTheWaitingEventsAndTheEnd) {
    // The <= makes this 1025 notifications. The first 1024 fill the queue and the last one finds
    // it full, which fails the peer.
    for (std::size_t i = 0; i <= WebRTCPeerLimits::maxBufferedEvents; ++i) {
        observer_->OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState::kConnecting);
    }
    auto events = drain();
    // There is no room left for a failed event, so the count stays at 1024. The consumer learns of
    // the failure only from the end of the stream.
    EXPECT_EQ(events.size(), WebRTCPeerLimits::maxBufferedEvents);
    EXPECT_TRUE(stream_->isDrained());
    EXPECT_EQ(failures_, 1);
    EXPECT_EQ(lines().back(), "closing peer: events overflow: the consumer is 1024 events behind");
}

TEST_F(PeerObserverTest, aConsumerThatGoesAwayFailsThePeer) {
    // Cancelling from the reading end is enough: the observer fails at once, without waiting for
    // the next event to be refused.
    stream_->cancel();
    EXPECT_EQ(failures_, 1);
    EXPECT_EQ(lines().back(), "closing peer: events consumer went away");
}

TEST_F(PeerObserverTest, afterReleaseNothingIsReportedAndNewChannelsAreClosedQuietly) {
    auto control = channel("control", webrtc::DataChannelInterface::kOpen);
    observer_->OnDataChannel(control);
    // Removes the event for "control" opening, so the empty result checked further down speaks
    // only about what happens after release.
    drain();
    // Release is the orderly way out: it detaches the channels but does not call the failure
    // handler. A channel that still arrives later is closed without an event or a failure.
    observer_->release();
    EXPECT_FALSE(control->hasObserver());
    observer_->OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState::kClosed);
    auto late = channel("input");
    observer_->OnDataChannel(late);
    EXPECT_TRUE(late->closed);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(failures_, 0);
}

TEST_F(PeerObserverTest, anOffererAdmitsNoInboundChannelAndIgnoresUnknownStates) {
    // With an empty inbound list even a label the host would accept is refused.
    makeObserver({});
    // 99 matches no state in the enumeration. It must be skipped, not turned into some event or
    // treated as a failure.
    observer_->OnConnectionChange(static_cast<webrtc::PeerConnectionInterface::PeerConnectionState>(99));
    EXPECT_TRUE(drain().empty());
    observer_->OnDataChannel(channel("control"));
    EXPECT_EQ(failures_, 1);
}

}  // namespace
}  // namespace velto::transport
