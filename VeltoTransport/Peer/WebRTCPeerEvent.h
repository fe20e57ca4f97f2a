#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

// Only named here; the peer's sources that hold a track include the stack's headers.
namespace webrtc {
class VideoTrackInterface;
}

namespace velto::transport {

// The peer's limits, readable from anywhere.
struct WebRTCPeerLimits {
    // Events that may wait in the event stream for its consumer.
    static constexpr std::size_t maxBufferedEvents = 1024;
    // Largest data-channel message in either direction, in bytes.
    static constexpr std::size_t maxMessageBytes = 65536;
    // Remote candidates kept while no remote description is set.
    static constexpr std::size_t maxPendingCandidates = 256;
};

enum class WebRTCPeerRole { offerer, answerer };

// The stack's six peer-connection states in its order. `new_` is the state "new".
enum class WebRTCPeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

std::string_view toString(WebRTCPeerRole role);
std::string_view toString(WebRTCPeerConnectionState state);

// The stack's remote video track; the peer makes it with a deleter that releases the stack's
// reference. Equal when it is the same track.
struct RemoteVideoTrack {
    std::shared_ptr<webrtc::VideoTrackInterface> track;
    friend bool operator==(const RemoteVideoTrack&, const RemoteVideoTrack&) = default;
};

// One thing the peer connection reports to the session, in order.
class WebRTCPeerEvent {
public:
    struct LocalCandidate {
        ICECandidate candidate;
        friend bool operator==(const LocalCandidate&, const LocalCandidate&) = default;
    };
    struct ConnectionState {
        WebRTCPeerConnectionState state;
        friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
    };
    // Once per label.
    struct ChannelOpen {
        std::string label;
        friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
    };
    // At most maxMessageBytes bytes, sent as text or binary.
    struct Message {
        std::string label;
        Bytes data;
        friend bool operator==(const Message&, const Message&) = default;
    };
    // Never on the host, whose transceivers only send.
    struct RemoteVideoTrack {
        transport::RemoteVideoTrack track;
        friend bool operator==(const RemoteVideoTrack&, const RemoteVideoTrack&) = default;
    };

    using Value = std::variant<LocalCandidate, ConnectionState, ChannelOpen, Message, RemoteVideoTrack>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    WebRTCPeerEvent(Case&& value) : value_(std::forward<Case>(value)) {}

    static WebRTCPeerEvent localCandidate(ICECandidate c) { return LocalCandidate{std::move(c)}; }
    static WebRTCPeerEvent connectionState(WebRTCPeerConnectionState state) { return ConnectionState{state}; }
    static WebRTCPeerEvent channelOpen(std::string label) { return ChannelOpen{std::move(label)}; }
    static WebRTCPeerEvent message(std::string label, Bytes data) { return Message{std::move(label), std::move(data)}; }
    static WebRTCPeerEvent remoteVideoTrack(transport::RemoteVideoTrack track) { return RemoteVideoTrack{std::move(track)}; }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* as() const { return std::get_if<Case>(&value_); }

    friend bool operator==(const WebRTCPeerEvent&, const WebRTCPeerEvent&) = default;

private:
    Value value_;
};

using WebRTCPeerEventStream = BoundedStream<WebRTCPeerEvent>;

// The peer's event stream: keeps the oldest events, at most maxBufferedEvents of them.
inline std::pair<WebRTCPeerEventStream, WebRTCPeerEventStream::Continuation> makeWebRTCPeerEventStream() {
    return WebRTCPeerEventStream::make(StreamBuffering::keepOldest(WebRTCPeerLimits::maxBufferedEvents));
}

// The peer's nested names and limits: `WebRTCPeer` derives from this, so `WebRTCPeer::Event`,
// `WebRTCPeer::Role`, `WebRTCPeer::ConnectionState` and `WebRTCPeer::maxBufferedEvents` read as
// everywhere else in the system.
struct WebRTCPeerVocabulary : WebRTCPeerLimits {
    using Role = WebRTCPeerRole;
    using ConnectionState = WebRTCPeerConnectionState;
    using Event = WebRTCPeerEvent;
    using EventStream = WebRTCPeerEventStream;
};

}  // namespace velto::transport
