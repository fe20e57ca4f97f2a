#pragma once

#include <memory>

#include "VeltoTransport/Peer/WebRTCPeerEvent.h"
#include "VeltoTransport/Video/VideoRenderer.h"

namespace velto::transport {

// A renderer added to a remote video track: from `add` until it is destroyed, every decoded
// frame of the track reaches the renderer on the engine's rendering thread. Once destroyed,
// no frame reaches it any more.
class RemoteVideoTrackRenderer {
public:
    struct Engine;

    // None when the track holds no engine track.
    static std::unique_ptr<RemoteVideoTrackRenderer> add(const RemoteVideoTrack& track,
                                                         std::shared_ptr<VideoRenderer> renderer);
    ~RemoteVideoTrackRenderer();
    RemoteVideoTrackRenderer(const RemoteVideoTrackRenderer&) = delete;
    RemoteVideoTrackRenderer& operator=(const RemoteVideoTrackRenderer&) = delete;

private:
    explicit RemoteVideoTrackRenderer(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

}  // namespace velto::transport
