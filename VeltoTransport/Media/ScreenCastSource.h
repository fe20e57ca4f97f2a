#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "media/base/adapted_video_track_source.h"

#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::transport {

// The engine's video source for the screen, shared by the "screen" track and the
// `ScreenVideoSource`. Frames pass the engine's adapter, which applies what the encoder asks
// of the source (the policy's frame rate, a lower resolution when it must degrade).
class ScreenCastSource : public rtc::AdaptedVideoTrackSource {
public:
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }

    void deliver(const webrtc::VideoFrame& frame);
};

struct ScreenVideoSource::Engine {
    rtc::scoped_refptr<ScreenCastSource> source;
};

inline std::shared_ptr<ScreenVideoSource> makeScreenVideoSource(rtc::scoped_refptr<ScreenCastSource> source) {
    return std::make_shared<ScreenVideoSource>(
        std::make_shared<ScreenVideoSource::Engine>(ScreenVideoSource::Engine{std::move(source)}));
}

}  // namespace velto::transport
