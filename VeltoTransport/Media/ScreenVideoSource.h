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
    // I420 are not copied; BGRA is converted to I420. Runs on the caller's thread. A buffer
    // without readable planes is dropped rather than handed to the encoder.
    void push(const PixelBuffer& pixelBuffer, std::int64_t timeStampNs);

    Engine& engine() const { return *engine_; }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace velto::transport
