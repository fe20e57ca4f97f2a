#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/peer_connection_interface.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Peer/DataChannels.h"
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"

namespace velto::transport {

// Delegate of one peer connection and of every data channel registered with it. The stack
// calls it on its own threads; it turns the callbacks into events, admits the channels the
// remote side opens, and reports the first fatal condition once through `onFailure`.
class PeerObserver final : public webrtc::PeerConnectionObserver,
                           public std::enable_shared_from_this<PeerObserver> {
public:
    // What a failure carries out once the lock is released.
    struct Failure {
        std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels;
        std::function<void()> handler;
        std::string reason;
        // A channel the client closed is how a session ends, not a fault.
        LogLevel level = LogLevel::error;
        void run() const;
    };

    static std::shared_ptr<PeerObserver> make(WebRTCPeerEventStream::Continuation continuation,
                                              const std::vector<DataChannelSpec>& inbound);
    ~PeerObserver() override;

    void setOnFailure(std::function<void()> handler);
    // Called, on an engine thread and without the lock, whenever a registered channel's
    // buffered amount went down.
    void setOnBufferedAmountChange(std::function<void()> handler);
    void release();
    // The registered channel of a label, if any.
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel(const std::string& label);
    // An offerer's own channel; replaces an earlier one of the same label.
    void registerChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
    void yield(WebRTCPeerEvent event);
    void fail(const std::string& reason);

    // webrtc::PeerConnectionObserver
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;

private:
    class ChannelDelegate;
    struct Registration {
        rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
        std::shared_ptr<ChannelDelegate> delegate;
    };

    PeerObserver(WebRTCPeerEventStream::Continuation continuation, const std::vector<DataChannelSpec>& inbound);

    void admitInboundChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
    // What registering a channel leaves to do once the lock is released: the engine's own
    // delegate calls block on its signalling thread, whose callbacks take the lock.
    struct Registered {
        rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
        std::shared_ptr<ChannelDelegate> delegate;
        rtc::scoped_refptr<webrtc::DataChannelInterface> replaced;
    };
    // Enters the channel in the table; the caller holds the lock.
    Registered registerLocked(const std::string& label, const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel);
    // Makes the observer the channel's delegate; called without the lock.
    void completeRegistration(const std::string& label, const Registered& registered);
    void bufferedAmountChanged();
    void openCheck(webrtc::DataChannelInterface& channel);
    void channelStateChanged(webrtc::DataChannelInterface& channel);
    void messageReceived(const std::string& label, const webrtc::DataBuffer& buffer);
    std::optional<Failure> yieldLocked(WebRTCPeerEvent event);
    std::optional<Failure> failLocked(std::string reason, LogLevel level = LogLevel::error);

    WebRTCPeerEventStream::Continuation continuation_;
    std::set<std::string> inboundLabels_;
    std::size_t inboundLimit_;

    std::mutex lock_;
    std::map<std::string, Registration> channels_;
    std::set<std::string> openLabels_;
    bool reportedRemoteTrack_ = false;
    bool released_ = false;
    std::function<void()> onFailure_;
    std::function<void()> onBufferedAmountChange_;
    // Every delegate ever made lives as long as the observer: a channel may still be inside a
    // callback of its delegate when the delegate is cleared.
    std::vector<std::shared_ptr<ChannelDelegate>> delegates_;
};

}  // namespace velto::transport
