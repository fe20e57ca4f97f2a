#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/adapted_video_track_source.h"

#include "VeltoTransport/Media/MonotonicFrameStamps.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::transport {

// The engine's video source for the screen, shared by the "screen" track and the
// `ScreenVideoSource`. Frames pass the engine's adapter, which applies what the encoder asks
// of the source (the policy's frame rate, a lower resolution when it must degrade).
//
// It keeps the newest frame: the engine drops what arrives before its encoder runs (the first
// second of a connection) and a still screen may push nothing more, so `repeatIfIdle` hands the
// newest frame on again, freshly stamped, once nothing was delivered for a while.
class ScreenCastSource : public rtc::AdaptedVideoTrackSource {
public:
    // CLOCK_MONOTONIC in nanoseconds; tests set their own.
    using MonotonicClock = std::function<std::int64_t()>;

    // How long the source waits for a new frame before it repeats the newest one.
    static constexpr std::chrono::milliseconds idleRepeat{250};

    explicit ScreenCastSource(MonotonicClock clock = {});

    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }

    // A captured frame at capture's presentation time (see `MonotonicFrameStamps`).
    void push(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::int64_t timeStampNs);
    // Repeats the newest frame when nothing was delivered for `idleRepeat`; true when it did.
    bool repeatIfIdle();

private:
    void deliverLocked(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, std::int64_t stampNs);

    MonotonicClock clock_;
    std::mutex lock_;  // one frame at a time, so stamps reach the engine in order
    MonotonicFrameStamps stamps_;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> newest_;
    std::int64_t lastDeliveryNs_ = 0;
};

struct ScreenVideoSource::Engine {
    rtc::scoped_refptr<ScreenCastSource> source;
};

inline std::shared_ptr<ScreenVideoSource> makeScreenVideoSource(rtc::scoped_refptr<ScreenCastSource> source) {
    return std::make_shared<ScreenVideoSource>(
        std::make_shared<ScreenVideoSource::Engine>(ScreenVideoSource::Engine{std::move(source)}));
}

}  // namespace velto::transport
