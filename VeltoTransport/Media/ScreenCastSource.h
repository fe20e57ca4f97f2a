#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "api/media_stream_interface.h"
#include "api/notifier.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/video_adapter.h"
#include "media/base/video_broadcaster.h"

#include "VeltoTransport/Media/FrameRateGate.h"
#include "VeltoTransport/Media/MonotonicFrameStamps.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::transport {

// The engine's video source for the screen, shared by the "screen" track and the
// `ScreenVideoSource`. Frames pass the engine's adapter for the resolution the encoder asks of
// the source (lower when it must degrade) and a `FrameRateGate` for its frame rate: the engine's
// adapter, applying the policy's rate again on capture's stamps, dropped a frame whenever
// capture's clock ran a little fast (one in fifty at 1 %) or caught up after a stall.
//
// It keeps the newest frame: until its encoder has a rate (the start of a connection) the engine
// holds only the newest frame and drops even that one once it waited a second, and a still
// screen may push nothing more, so `repeatIfIdle` hands the newest frame on again, freshly
// stamped, once nothing was delivered for a while.
class ScreenCastSource : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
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
    bool GetStats(Stats* stats) override;
    bool SupportsEncodedOutput() const override { return false; }
    void GenerateKeyFrame() override {}
    void AddEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
    void RemoveEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
    void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
    void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;
    void ProcessConstraints(const webrtc::VideoTrackSourceConstraints& constraints) override;

    // A captured frame at capture's presentation time (see `MonotonicFrameStamps`).
    void push(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::int64_t timeStampNs);
    // Repeats the newest frame when nothing was delivered for `idleRepeat`; true when it did.
    bool repeatIfIdle();

private:
    void deliverLocked(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, std::int64_t stampNs);
    void wantsChanged();

    MonotonicClock clock_;
    rtc::VideoBroadcaster broadcaster_;
    cricket::VideoAdapter adapter_;
    std::atomic<int> wantedFps_{std::numeric_limits<int>::max()};
    std::mutex statsLock_;
    std::optional<Stats> stats_;

    std::mutex lock_;  // one frame at a time, so stamps reach the engine in order
    FrameRateGate frameRateGate_;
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
