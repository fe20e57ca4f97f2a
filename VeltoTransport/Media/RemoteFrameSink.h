#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "VeltoTransport/Peer/WebRTCPeerEvent.h"
#include "VeltoTransport/Video/RemoteVideoTrackRenderer.h"

namespace velto::transport {

// A decoded frame of a remote video track as I420 planes; valid during the handler call only.
struct DecodedI420Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t timestampUs = 0;
    std::uint32_t rtpTimestamp = 0;
    const std::uint8_t* dataY = nullptr;
    const std::uint8_t* dataU = nullptr;
    const std::uint8_t* dataV = nullptr;
    std::int32_t strideY = 0;
    std::int32_t strideU = 0;
    std::int32_t strideV = 0;
};

// Receives the decoded frames of a remote video track (the client side). Frames arrive on the
// engine's decoding thread; the handler must be quick and must not throw into the engine
// (what it throws is logged and dropped). Detaches when destroyed. A track renderer that hands
// on the frame's planes.
class RemoteFrameSink {
public:
    using Handler = std::function<void(const DecodedI420Frame&)>;

    static std::unique_ptr<RemoteFrameSink> attach(const RemoteVideoTrack& track, Handler handler);
    ~RemoteFrameSink();
    RemoteFrameSink(const RemoteFrameSink&) = delete;
    RemoteFrameSink& operator=(const RemoteFrameSink&) = delete;

private:
    explicit RemoteFrameSink(std::unique_ptr<RemoteVideoTrackRenderer> renderer);
    std::unique_ptr<RemoteVideoTrackRenderer> renderer_;
};

}  // namespace velto::transport
