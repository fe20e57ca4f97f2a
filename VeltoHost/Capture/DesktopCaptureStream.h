#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoHost/Capture/CapturedAudioBuffer.h"
#include "VeltoHost/Capture/ScreenCaptureBackend.h"

namespace velto::host {

// What one display's stream of a desktop canvas is asked to deliver.
struct DesktopCaptureConfiguration {
    // The display's share of the canvas: each side of its stream rectangle rounded up, then
    // down to even, at least 2.
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t maxFramesPerSecond = 30;
    bool excludeHostApplication = false;
    // Only the main display's stream records the system sound.
    bool capturesAudio = false;
    // The display as the layout knows it; a start on a display that differs fails.
    DesktopRect expectedBounds;
    std::int64_t expectedNativeWidth = 0;
    std::int64_t expectedNativeHeight = 0;
    // The canvas's one grab clock, and this display's place in it.
    std::shared_ptr<CanvasGrabClock> grabClock = nullptr;
    std::size_t grabClockDisplay = 0;

    friend bool operator==(const DesktopCaptureConfiguration&, const DesktopCaptureConfiguration&) = default;
};

// One display of a desktop canvas, as the canvas session drives it (a DisplayCapturer).
class DesktopCaptureStream {
public:
    using Frames = BoundedStream<CaptureSample>;
    using Audio = BoundedStream<std::shared_ptr<CapturedAudioBuffer>>;

    virtual ~DesktopCaptureStream() = default;

    virtual Frames& frames() = 0;
    virtual Audio& audio() = 0;
    // Streams still open, video plus sound; none while starting, stopping or after a failed stop.
    virtual std::optional<std::int64_t> openStreamCount() const = 0;
    // It captures with the host's own windows left out and has not stopped.
    virtual bool isHostApplicationExcluded() const = 0;
    // Whether a sound buffer still belongs to its current sound stream.
    virtual bool acceptsAudio(const CapturedAudioBuffer& buffer) const = 0;
    virtual boost::asio::awaitable<void> start() = 0;
    // Never throws; every call awaits the same stop.
    virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace velto::host
