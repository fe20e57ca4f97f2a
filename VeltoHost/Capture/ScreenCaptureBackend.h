#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoCore/Capture/CaptureDeliveryTiming.h"
#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

class CanvasGrabClock;

// One screen sample of a display stream.
struct CaptureSample {
    // Absent when the platform delivered a sample without a picture.
    std::optional<transport::PixelBuffer> imageBuffer;
    // Monotonic clock, nanoseconds.
    std::int64_t presentationTimeNs = 0;
    // The picture is whole (not an idle or partial sample).
    bool complete = true;
    // When the change became visible, in host clock ticks, and when the sample was taken.
    std::optional<CaptureDisplayTime> displayTime;
    std::uint64_t callbackTime = 0;
};

// How a display stream delivers its frames.
struct ScreenStreamConfiguration {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t framesPerSecond = 60;
    bool showsCursor = true;
    // A stream that grabs when it sees a change grabs by this clock, shared with the other
    // displays of its canvas, as display `grabClockDisplay` of it; none: by a clock of its own.
    std::shared_ptr<CanvasGrabClock> grabClock = nullptr;
    std::size_t grabClockDisplay = 0;
};

// A capture stream that failed, with its stop code (CaptureStopCode).
class CaptureStreamError : public std::runtime_error {
public:
    CaptureStreamError(std::int64_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
    std::int64_t code() const { return code_; }

private:
    std::int64_t code_;
};

// One running picture stream of one display, as the platform provides it. Its calls block
// briefly; the capturer runs them off its owner's executor.
class ScreenStream {
public:
    using SampleHandler = std::function<void(CaptureSample)>;
    using StopHandler = std::function<void(std::int64_t code)>;

    virtual ~ScreenStream() = default;
    // Throws CaptureStreamError.
    virtual void start() = 0;
    // Throws CaptureStreamError when the stream could not be closed; no handler runs after it
    // returns either way.
    virtual void stop() = 0;
};

// The platform's displays and picture streams.
class ScreenCaptureBackend {
public:
    virtual ~ScreenCaptureBackend() = default;
    // None when the display list cannot be read.
    virtual std::optional<std::vector<CaptureDisplay>> shareableDisplays() = 0;
    // Handlers run on the stream's own thread.
    virtual std::unique_ptr<ScreenStream> makeStream(const CaptureDisplay& display,
                                                     const ScreenStreamConfiguration& configuration,
                                                     ScreenStream::SampleHandler onSample,
                                                     ScreenStream::StopHandler onStop) = 0;
    // Host clock ticks to nanoseconds: numerator and denominator (both 0 when unknown).
    virtual std::pair<std::uint32_t, std::uint32_t> timebase() const = 0;
};

}  // namespace velto::host
