#pragma once

#include <cstdint>
#include <memory>

#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::transport {

// Where captured screen frames enter the engine: the peer makes one around the screen-cast
// source that also feeds its "screen" track. Capture pushes every frame with its presentation
// time; pacing and frame rate are the caller's and the engine's.
class ScreenVideoSource {
public:
    // The engine's source; defined where the engine's headers are seen (ScreenCastSource.h).
    struct Engine;

    explicit ScreenVideoSource(std::shared_ptr<Engine> engine);
    ~ScreenVideoSource();
    ScreenVideoSource(const ScreenVideoSource&) = delete;
    ScreenVideoSource& operator=(const ScreenVideoSource&) = delete;

    // Hands the whole buffer to the engine, uncropped and unscaled, with rotation 0. NV12 and
    // I420 are not copied and are taken as BT.709 limited range; BGRA is converted to that (see
    // ScreenColour.h). A buffer without readable planes is dropped rather than handed to the
    // encoder. Runs on the caller's thread; pushes from several threads are handed on one at a
    // time.
    //
    // `timeStampNs` is the frame's presentation time on CLOCK_MONOTONIC (std::chrono::steady_clock)
    // in nanoseconds. The stamps handed to the engine are on that clock and strictly increasing
    // by at least a millisecond: a stamp that does not advance is moved just past the one before,
    // and stamps from another clock or a capture that starts over at zero are moved onto the
    // clock (see MonotonicFrameStamps.h), because the engine silently drops a frame whose stamp
    // does not advance.
    void push(const PixelBuffer& pixelBuffer, std::int64_t timeStampNs);

    Engine& engine() const { return *engine_; }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace velto::transport
