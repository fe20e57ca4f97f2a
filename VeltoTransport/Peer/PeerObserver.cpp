/*
 * Carries the callbacks of one WebRTC peer connection and its data channels into a stream of peer
 * events, and ends that stream at the first failure. Channel callbacks arrive through a delegate
 * per channel, connection callbacks directly, and both end in yieldLocked. State such as the
 * channel table, the opened labels and the released flag is guarded by one lock. A failure is
 * decided under that lock, where failLocked sets the flag and empties the table, but its effects
 * are run after unlocking. Once the flag is set, by failure or by release(), later events are
 * discarded.
 */
#include "VeltoTransport/Peer/PeerObserver.h"

#include <limits>

#include "api/media_stream_interface.h"
#include "api/rtp_transceiver_interface.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Peer/PeerLog.h"

namespace velto::transport {
namespace {

// The stack's 16-bit form of a channel limit: 65535 when it is not set.
unsigned sixteenBitLimit(const absl::optional<int>& value) {
    // An explicit limit of 65535 therefore reads the same as no limit, and values outside the
    // range are clamped: -1 gives 0, 70000 gives 65535.
    if (!value) return std::numeric_limits<std::uint16_t>::max();
    return static_cast<unsigned>(std::clamp(*value, 0, 65535));
}

std::optional<WebRTCPeerConnectionState> connectionState(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (state) {
    case S::kNew: return WebRTCPeerConnectionState::new_;
    case S::kConnecting: return WebRTCPeerConnectionState::connecting;
    case S::kConnected: return WebRTCPeerConnectionState::connected;
    case S::kDisconnected: return WebRTCPeerConnectionState::disconnected;
    case S::kFailed: return WebRTCPeerConnectionState::failed;
    case S::kClosed: return WebRTCPeerConnectionState::closed;
    }
    // Reached only by a value outside the cases above; OnConnectionChange then sends no event.
    return std::nullopt;
}

}  // namespace

// Forwards one channel's callbacks with the channel they concern.
class PeerObserver::ChannelDelegate final : public webrtc::DataChannelObserver {
public:
    // The label is read from channel_ because the parameter has already been moved from, so
    // channel_ must stay declared before label_. The owner is held weakly: a callback that comes
    // after the observer is gone does nothing.
    ChannelDelegate(std::weak_ptr<PeerObserver> owner, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : owner_(std::move(owner)), channel_(std::move(channel)), label_(channel_->label()) {}

    void OnStateChange() override {
        if (auto owner = owner_.lock()) owner->channelStateChanged(*channel_);
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
        if (auto owner = owner_.lock()) owner->messageReceived(label_, buffer);
    }
    void OnBufferedAmountChange(std::uint64_t) override {
        if (auto owner = owner_.lock()) owner->bufferedAmountChanged();
    }

private:
    std::weak_ptr<PeerObserver> owner_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
    std::string label_;
};

// Must be called without lock_: unregistering can wait for a stack thread that is itself in a
// callback wanting the lock, and the handler may call back into the observer. Delegates are
// cleared first, so the handler runs with the channels already detached. The channels are not
// closed here.
void PeerObserver::Failure::run() const {
    for (const auto& channel : channels) channel->UnregisterObserver();
    peerLog().write(level, "closing peer: " + reason);
    if (handler) handler();
}

std::shared_ptr<PeerObserver> PeerObserver::make(WebRTCPeerEventStream::Continuation continuation,
                                                 const std::vector<DataChannelSpec>& inbound) {
    std::shared_ptr<PeerObserver> observer(new PeerObserver(std::move(continuation), inbound));
    // The observer owns the continuation, so its handler takes a weak pointer rather than one that
    // could keep the observer alive. Only a cancelled stream counts as a failure.
    observer->continuation_.setOnTermination([weak = std::weak_ptr<PeerObserver>(observer)](StreamTermination how) {
        if (how != StreamTermination::cancelled) return;
        if (auto strong = weak.lock()) strong->fail("events consumer went away");
    });
    return observer;
}

// An empty inbound list gives a limit of 0, so every channel the remote side opens is refused.
PeerObserver::PeerObserver(WebRTCPeerEventStream::Continuation continuation, const std::vector<DataChannelSpec>& inbound)
    : continuation_(std::move(continuation)), inboundLimit_(inbound.size()) {
    for (const auto& expected : inbound) inboundLabels_.insert(expected.label);
}

// Unregisters nothing: release() or a failure must have detached the channels before, since they
// hold their delegates by raw pointer.
PeerObserver::~PeerObserver() = default;

// Set this before a failure can happen: failLocked takes the handler once, and one set later is
// not called for it.
void PeerObserver::setOnFailure(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    onFailure_ = std::move(handler);
}

void PeerObserver::setOnBufferedAmountChange(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    onBufferedAmountChange_ = std::move(handler);
}

void PeerObserver::bufferedAmountChanged() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (released_) return;
        // Copied under the lock and called outside it, so the handler may use methods that lock,
        // such as channel().
        handler = onBufferedAmountChange_;
    }
    if (handler) handler();
}

// The quiet end: no failed event, no finished stream and no failure handler. A second call, or one
// after a failure, finds the table empty and does nothing more.
void PeerObserver::release() {
    std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> taken;
    {
        std::lock_guard guard(lock_);
        released_ = true;
        for (auto& [label, registration] : channels_) taken.push_back(registration.channel);
        channels_.clear();
    }
    for (const auto& channel : taken) channel->UnregisterObserver();
}

// Null for an unknown label, and for every label after release() or a failure, since both empty
// the table.
rtc::scoped_refptr<webrtc::DataChannelInterface> PeerObserver::channel(const std::string& label) {
    std::lock_guard guard(lock_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second.channel;
}

// Takes any label without the checks of admitInboundChannel, and replaces a channel already
// registered under it. After release the channel is closed instead of kept.
void PeerObserver::registerChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    const std::string label = channel->label();
    Registered registered;
    {
        std::unique_lock guard(lock_);
        if (released_) {
            guard.unlock();
            channel->Close();
            return;
        }
        registered = registerLocked(label, channel);
    }
    completeRegistration(label, registered);
    openCheck(*channel);
}

// Needs lock_ held, and completeRegistration must follow once it is dropped. A different channel
// already under the label is handed back as replaced, to be unregistered outside the lock.
PeerObserver::Registered PeerObserver::registerLocked(const std::string& label,
                                                      const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel) {
    Registered registered{channel, std::make_shared<ChannelDelegate>(weak_from_this(), channel), nullptr};
    // Keeps the delegate alive after its table entry is gone, as a callback may still be running
    // in it.
    delegates_.push_back(registered.delegate);
    auto& registration = channels_[label];
    if (registration.channel && registration.channel != channel) registered.replaced = registration.channel;
    registration = Registration{channel, registered.delegate};
    return registered;
}

// Needs lock_ free: the messages handed over by RegisterObserver go through messageReceived to
// yield, which takes the lock.
void PeerObserver::completeRegistration(const std::string& label, const Registered& registered) {
    if (registered.replaced) registered.replaced->UnregisterObserver();
    // A channel holds the messages that arrive before it has a delegate and hands them over here.
    registered.channel->RegisterObserver(registered.delegate.get());
    // release() can take the channel out between registerLocked and RegisterObserver. Its
    // unregistering then comes too early and the delegate would stay attached, so the table is
    // checked again.
    bool stillRegistered = false;
    {
        std::lock_guard guard(lock_);
        auto it = channels_.find(label);
        stillRegistered = !released_ && it != channels_.end() && it->second.channel == registered.channel;
    }
    // Released or replaced meanwhile: whoever took it out has already cleared its delegate.
    if (!stillRegistered) registered.channel->UnregisterObserver();
}

void PeerObserver::yield(WebRTCPeerEvent event) {
    std::optional<Failure> failure;
    {
        std::lock_guard guard(lock_);
        failure = yieldLocked(std::move(event));
    }
    if (failure) failure->run();
}

// Needs lock_ held; the caller must run a returned failure after unlocking. An event the stream
// does not take ends the peer, so the consumer never goes on with a gap in its events.
std::optional<PeerObserver::Failure> PeerObserver::yieldLocked(WebRTCPeerEvent event) {
    if (released_) return std::nullopt;
    switch (continuation_.yield(std::move(event))) {
    case StreamYieldResult::enqueued: return std::nullopt;
    case StreamYieldResult::dropped:
    case StreamYieldResult::refused:
        return failLocked("events overflow: the consumer is " + std::to_string(WebRTCPeerLimits::maxBufferedEvents) +
                          " events behind");
    case StreamYieldResult::terminated: return failLocked("events consumer went away");
    }
    return std::nullopt;
}

void PeerObserver::fail(const std::string& reason) {
    std::optional<Failure> failure;
    {
        std::lock_guard guard(lock_);
        failure = failLocked(reason);
    }
    if (failure) failure->run();
}

// Needs lock_ held. Only the first failure returns something to run; later ones find released_ set
// and return nothing.
std::optional<PeerObserver::Failure> PeerObserver::failLocked(std::string reason, LogLevel level) {
    if (released_) return std::nullopt;
    released_ = true;
    Failure failure;
    for (auto& [label, registration] : channels_) failure.channels.push_back(registration.channel);
    channels_.clear();
    // Goes straight to the continuation because yieldLocked discards events once released_ is set.
    // The result is ignored, since a full stream may not take this event either; finish() ends it
    // regardless, and has to come last.
    continuation_.yield(WebRTCPeerEvent::connectionState(WebRTCPeerConnectionState::failed));
    continuation_.finish();
    failure.handler = onFailure_;
    failure.reason = std::move(reason);
    failure.level = level;
    return failure;
}

void PeerObserver::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    admitInboundChannel(std::move(channel));
}

// One refused channel fails the whole peer. An expected label on an ordered channel without limits
// gives 65535 twice and is admitted; the same channel with maxRetransmits 0 is refused.
void PeerObserver::admitInboundChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    const std::string label = channel->label();
    const bool ordered = channel->ordered();
    const unsigned maxRetransmits = sixteenBitLimit(channel->maxRetransmitsOpt());
    const unsigned maxPacketLifeTime = sixteenBitLimit(channel->maxPacketLifeTime());
    constexpr unsigned unset = std::numeric_limits<std::uint16_t>::max();
    Registered registered;
    {
        std::unique_lock guard(lock_);
        if (released_) {
            guard.unlock();
            channel->Close();
            return;
        }
        // The size counts channels added by registerChannel too, so those use up places of the
        // inbound limit.
        const bool admitted = inboundLabels_.contains(label) && !channels_.contains(label) &&
                              channels_.size() < inboundLimit_ && ordered && maxRetransmits == unset &&
                              maxPacketLifeTime == unset;
        if (admitted) {
            registered = registerLocked(label, channel);
        } else {
            // Unlocked first because fail() takes the lock itself. The refused channel never
            // entered the table, so it has to be closed here.
            guard.unlock();
            channel->Close();
            fail("protocol violation: refused inbound data channel \"" + label + "\" (ordered " +
                 (ordered ? "true" : "false") + ", maxRetransmits " + std::to_string(maxRetransmits) +
                 ", maxPacketLifeTime " + std::to_string(maxPacketLifeTime) + ")");
            return;
        }
    }
    completeRegistration(label, registered);
    openCheck(*channel);
}

// Called after registration as well as on state changes, because a channel may already be open
// when its delegate is attached.
void PeerObserver::openCheck(webrtc::DataChannelInterface& channel) {
    if (channel.state() != webrtc::DataChannelInterface::kOpen) return;
    const std::string label = channel.label();
    std::optional<Failure> failure;
    {
        std::lock_guard guard(lock_);
        // Announces a label once, however many callers see it open; a replacement under the same
        // label is not announced again.
        if (!openLabels_.insert(label).second) return;
        failure = yieldLocked(WebRTCPeerEvent::channelOpen(label));
    }
    if (failure) failure->run();
}

void PeerObserver::channelStateChanged(webrtc::DataChannelInterface& channel) {
    const auto state = channel.state();
    if (state != webrtc::DataChannelInterface::kClosing && state != webrtc::DataChannelInterface::kClosed) {
        openCheck(channel);
        return;
    }
    const std::string label = channel.label();
    std::optional<Failure> failure;
    {
        std::lock_guard guard(lock_);
        auto it = channels_.find(label);
        // Only the channel now registered under the label, and only a label once open, ends the
        // peer: a replaced channel or one that never opened closes without effect. Closing and
        // then closed fail once, as the first sets released_.
        if (!released_ && it != channels_.end() && it->second.channel.get() == &channel && openLabels_.contains(label)) {
            failure = failLocked("channel " + label + " closed", LogLevel::notice);
        }
    }
    if (failure) failure->run();
}

void PeerObserver::messageReceived(const std::string& label, const webrtc::DataBuffer& buffer) {
    const std::size_t size = buffer.size();
    // A message of exactly the limit passes. Text and binary messages become the same event, as
    // the buffer's binary flag is not read.
    if (size > WebRTCPeerLimits::maxMessageBytes) {
        fail("protocol violation: " + std::to_string(size) + "-byte message on " + label + ", limit " +
             std::to_string(WebRTCPeerLimits::maxMessageBytes));
        return;
    }
    const auto* bytes = buffer.data.cdata<std::uint8_t>();
    yield(WebRTCPeerEvent::message(label, Bytes(bytes, bytes + size)));
}

void PeerObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
    std::string sdp;
    // A missing candidate, or one that cannot be written as SDP, is skipped without failing the
    // peer.
    if (!candidate || !candidate->ToString(&sdp)) return;
    std::optional<std::string> mid;
    // An empty mid is passed on as absent; the media line index is sent either way.
    if (!candidate->sdp_mid().empty()) mid = candidate->sdp_mid();
    yield(WebRTCPeerEvent::localCandidate(ICECandidate{sdp, candidate->sdp_mline_index(), mid}));
}

void PeerObserver::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
    if (auto mapped = connectionState(state)) yield(WebRTCPeerEvent::connectionState(*mapped));
}

// Reports the first remote video track only; audio and later tracks are ignored. The kind check is
// what makes the downcast to a video track valid.
void PeerObserver::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) return;
    auto track = transceiver->receiver()->track();
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> video(static_cast<webrtc::VideoTrackInterface*>(track.get()));
    std::optional<Failure> failure;
    {
        std::lock_guard guard(lock_);
        if (reportedRemoteTrack_) return;
        reportedRemoteTrack_ = true;
        // The shared pointer keeps one reference of the stack's track until its last copy goes.
        video->AddRef();
        RemoteVideoTrack remote{std::shared_ptr<webrtc::VideoTrackInterface>(
            video.get(), [](webrtc::VideoTrackInterface* t) { t->Release(); })};
        // If the peer is already released the event is discarded, and the shared pointer's deleter
        // gives the added reference back.
        failure = yieldLocked(WebRTCPeerEvent::remoteVideoTrack(std::move(remote)));
    }
    if (failure) failure->run();
}

}  // namespace velto::transport
