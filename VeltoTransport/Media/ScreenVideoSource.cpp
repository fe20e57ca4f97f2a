/*
 * Feeds captured screen pictures to the WebRTC engine. A readable picture becomes an engine frame
 * buffer, with BGRA converted first; under one lock it is then stamped, held against the frame
 * rate and resolution the sinks want, and broadcast as it is or scaled. Repeating the newest
 * picture takes the same delivery path. Changes to the sinks reach that path through an atomic
 * frame rate and the adapter, without taking the delivery lock.
 */
#include "VeltoTransport/Media/ScreenVideoSource.h"

#include <chrono>
#include <limits>

#include <libyuv/convert.h>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/color_space.h"
#include "api/video/video_rotation.h"

#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Media/ScreenColour.h"
#include "VeltoTransport/Media/ScreenFrameTrace.h"

namespace velto::transport {
namespace {

// Captured planes as the engine's frame buffers, pixels not copied; the pixel buffer's storage
// stays alive as long as the engine holds the frame.
class WrappedI420Buffer : public webrtc::I420BufferInterface {
public:
    explicit WrappedI420Buffer(PixelBuffer buffer) : buffer_(std::move(buffer)) {}
    int width() const override { return buffer_.width(); }
    int height() const override { return buffer_.height(); }
    const std::uint8_t* DataY() const override { return buffer_.plane(0).data; }
    const std::uint8_t* DataU() const override { return buffer_.plane(1).data; }
    const std::uint8_t* DataV() const override { return buffer_.plane(2).data; }
    int StrideY() const override { return buffer_.plane(0).stride; }
    int StrideU() const override { return buffer_.plane(1).stride; }
    int StrideV() const override { return buffer_.plane(2).stride; }

private:
    PixelBuffer buffer_;
};

class WrappedNV12Buffer : public webrtc::NV12BufferInterface {
public:
    explicit WrappedNV12Buffer(PixelBuffer buffer) : buffer_(std::move(buffer)) {}
    int width() const override { return buffer_.width(); }
    int height() const override { return buffer_.height(); }
    const std::uint8_t* DataY() const override { return buffer_.plane(0).data; }
    const std::uint8_t* DataUV() const override { return buffer_.plane(1).data; }
    int StrideY() const override { return buffer_.plane(0).stride; }
    int StrideUV() const override { return buffer_.plane(1).stride; }

    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
        // Unlike wrapping, this allocates a new picture and copies: UV is split into two planes
        // and Y is copied along with it.
        auto i420 = webrtc::I420Buffer::Create(width(), height());
        libyuv::NV12ToI420(DataY(), StrideY(), DataUV(), StrideUV(), i420->MutableDataY(), i420->StrideY(),
                           i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(), i420->StrideV(), width(),
                           height());
        return i420;
    }

private:
    PixelBuffer buffer_;
};

rtc::scoped_refptr<webrtc::VideoFrameBuffer> frameBuffer(const PixelBuffer& pixels) {
    switch (pixels.format()) {
    case PixelBuffer::Format::i420: return rtc::make_ref_counted<WrappedI420Buffer>(pixels);
    case PixelBuffer::Format::nv12: return rtc::make_ref_counted<WrappedNV12Buffer>(pixels);
    case PixelBuffer::Format::bgra: {
        auto i420 = PixelBuffer::allocate(PixelBuffer::Format::i420, pixels.width(), pixels.height());
        // Fails for a picture one pixel wide or high, which is readable as BGRA but not as I420;
        // the null result makes the caller drop the frame.
        if (!convertBGRAToBT709(pixels, i420)) return nullptr;
        return rtc::make_ref_counted<WrappedI420Buffer>(std::move(i420));
    }
    }
    return nullptr;
}

// What every screen frame says of its colours; the encoder writes the same into the stream.
const webrtc::ColorSpace& screenColourSpace() {
    static const webrtc::ColorSpace space(webrtc::ColorSpace::PrimaryID::kBT709, webrtc::ColorSpace::TransferID::kBT709,
                                          webrtc::ColorSpace::MatrixID::kBT709, webrtc::ColorSpace::RangeID::kLimited);
    return space;
}

std::int64_t monotonicNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An empty clock falls back to the steady clock, so `clock_` can be called without a check.
ScreenCastSource::ScreenCastSource(MonotonicClock clock) : clock_(clock ? std::move(clock) : MonotonicClock(monotonicNowNs)) {}

void ScreenCastSource::push(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::int64_t timeStampNs) {
    std::lock_guard guard(lock_);
    // Kept even if delivery then drops the frame, so that a sink added later can still get it
    // through `repeatIfIdle`.
    newest_ = buffer;
    deliverLocked(buffer, stamps_.stamp(timeStampNs, clock_()));
}

bool ScreenCastSource::repeatIfIdle() {
    std::lock_guard guard(lock_);
    const auto now = clock_();
    // With the last stamp at 1000 ms, a call at 1200 ms does nothing and one at 1250 ms repeats
    // the frame.
    if (!newest_ || now - lastDeliveryNs_ < std::chrono::nanoseconds(idleRepeat).count()) return false;
    deliverLocked(newest_, stamps_.repeat(now));
    return true;
}

void ScreenCastSource::deliverLocked(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, std::int64_t stampNs) {
    // Set before the checks below, so a frame that no sink wanted or the gate refused also
    // restarts the idle wait.
    lastDeliveryNs_ = stampNs;
    const auto frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_rotation(webrtc::kVideoRotation_0)
                           .set_timestamp_us(stampNs / 1000)
                           .set_color_space(screenColourSpace())
                           .build();
    {
        // Has its own lock, so `GetStats` need not wait while a frame is scaled and broadcast. The
        // size recorded is the captured one, before any scaling.
        std::lock_guard guard(statsLock_);
        stats_ = Stats{frame.width(), frame.height()};
    }
    // Returns before the gate sees the stamp, so a time without sinks counts as filling time for
    // its bucket.
    if (!broadcaster_.frame_wanted()) return;
    const int wanted = wantedFps_.load();
    // The largest int means that no sink set a limit, which the gate expects as `std::nullopt`.
    frameRateGate_.setWantedRate(wanted == std::numeric_limits<int>::max() ? std::nullopt
                                                                           : std::optional<double>(wanted));
    int width = 0, height = 0, cropWidth = 0, cropHeight = 0;
    // The gate comes first, so the adapter sees only frames that passed the rate; one that the
    // adapter then refuses has still used up its place in the bucket.
    if (!frameRateGate_.admit(stampNs) ||
        !adapter_.AdaptFrameResolution(frame.width(), frame.height(), stampNs, &cropWidth, &cropHeight, &width,
                                       &height)) {
        broadcaster_.OnDiscardedFrame();  // the encoder asked for fewer frames than capture gives
        return;
    }
    // Published before the broadcast, so a listener hears of the handover before the sinks act on
    // the frame.
    ScreenFrameTrace::publish(ScreenFrameTrace::Event::handedToEngine, frame.timestamp_us());
    if (width == frame.width() && height == frame.height()) {
        broadcaster_.OnFrame(frame);
        return;
    }
    // Centres the crop: 1912 x 1080 taken from 1920 x 1080 starts at column 4, row 0.
    auto scaled = frame.video_frame_buffer()->CropAndScale((frame.width() - cropWidth) / 2,
                                                          (frame.height() - cropHeight) / 2, cropWidth, cropHeight,
                                                          width, height);
    // The copy keeps the stamp, rotation and colour space; only the pixels are replaced.
    webrtc::VideoFrame adapted(frame);
    adapted.set_video_frame_buffer(scaled);
    broadcaster_.OnFrame(adapted);
}

bool ScreenCastSource::GetStats(Stats* stats) {
    std::lock_guard guard(statsLock_);
    // There is no size to report until the first frame has been pushed.
    if (!stats_) return false;
    *stats = *stats_;
    return true;
}

void ScreenCastSource::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                       const rtc::VideoSinkWants& wants) {
    // The broadcaster has to be updated first, because `wantsChanged` reads the combined wishes of
    // its sinks.
    broadcaster_.AddOrUpdateSink(sink, wants);
    wantsChanged();
}

void ScreenCastSource::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
    broadcaster_.RemoveSink(sink);
    wantsChanged();
}

void ScreenCastSource::ProcessConstraints(const webrtc::VideoTrackSourceConstraints& constraints) {
    broadcaster_.ProcessConstraints(constraints);
}

void ScreenCastSource::wantsChanged() {
    auto wants = broadcaster_.wants();
    // Atomic because delivery reads it under `lock_`, which is not held here.
    wantedFps_ = wants.max_framerate_fps;
    // The adapter keeps to the resolution; the frame rate is the gate's.
    wants.max_framerate_fps = std::numeric_limits<int>::max();
    adapter_.OnSinkWants(wants);
}

ScreenVideoSource::ScreenVideoSource(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

ScreenVideoSource::~ScreenVideoSource() = default;

void ScreenVideoSource::push(const PixelBuffer& pixelBuffer, std::int64_t timeStampNs) {
    // An unreadable picture is dropped and the newest frame stays as it was, so that one can still
    // be repeated.
    if (!pixelBuffer.isReadable()) return;
    // The conversion of BGRA runs before the source takes its lock, so it does not hold up a
    // repeat.
    if (auto buffer = frameBuffer(pixelBuffer)) engine_->source->push(std::move(buffer), timeStampNs);
}

}  // namespace velto::transport
