#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VeltoHost/Capture/PictureRect.h"
#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

// I420 frames of one size handed on to the encoder and filled again once nothing else holds
// them. Each buffer keeps what changed in the picture since it was last filled, so that filling
// it again redoes only those areas instead of copying the whole picture each frame. A buffer
// still held elsewhere (the engine, a queue, a test) is never handed out. Used from one thread;
// frames may be let go on any.
class ScreenFramePool {
public:
    // Past `keptBuffers` buffers held at once, frames are new buffers the pool does not keep.
    ScreenFramePool(std::int32_t width, std::int32_t height, std::size_t keptBuffers = 8);
    ~ScreenFramePool();
    ScreenFramePool(const ScreenFramePool&) = delete;
    ScreenFramePool& operator=(const ScreenFramePool&) = delete;

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // The picture changed in `areas` (pixels, clipped to the frame): every buffer lacks them.
    void markChanged(const std::vector<PictureRect>& areas);
    // Every buffer lacks the whole picture.
    void markAllChanged();

    struct Lease {
        transport::PixelBuffer frame;
        // What the frame lacks of the current picture; the whole frame when `whole`. The caller
        // fills these in; the pool then counts the buffer as up to date.
        std::vector<PictureRect> stale;
        bool whole = true;
    };
    // A buffer nothing else holds, preferring the one filled last (it lacks the least); a new
    // one when every buffer is held.
    Lease take();

    // Buffers the pool keeps, and how many of them are held elsewhere now.
    std::size_t bufferCount() const;
    std::size_t buffersInUse() const;

private:
    struct Slot;

    std::int32_t width_;
    std::int32_t height_;
    std::size_t keptBuffers_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::uint64_t fills_ = 0;
};

}  // namespace velto::host
