#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VeltoHost/Capture/PictureRect.h"
#include "VeltoHost/Capture/ScreenFramePool.h"
#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

// Turns one captured BGRA (or BGRx) picture into a new I420 frame of the stream's output size,
// in the transport's BT.709 colours. `fullSize` is scratch kept between frames for pictures that
// are scaled. Returns an empty buffer when the picture cannot be converted.
transport::PixelBuffer convertCapturedPicture(const transport::PixelBuffer& bgra, std::int32_t outputWidth,
                                              std::int32_t outputHeight, transport::PixelBuffer& fullSize);

// Frames of one display's captured pictures, converted as little as possible: frames come from
// a pool, and at the picture's own size each frame's buffer gets only what changed since it was
// last filled. Each changed rectangle is widened to the whole 2 x 2 blocks it touches, so every
// frame is always what converting the whole picture would give.
class ChangedAreaConverter {
public:
    ChangedAreaConverter();
    ~ChangedAreaConverter();

    // The whole conversion of `bgra` at the output size, scaled when the sizes differ.
    // `changed` is what changed in the picture since the previous call; the first picture, or
    // one of another size, is converted whole. Empty when `bgra` cannot be converted.
    transport::PixelBuffer convert(const transport::PixelBuffer& bgra, const std::vector<PictureRect>& changed,
                                   std::int32_t outputWidth, std::int32_t outputHeight);

    // The pool of output frames; none before the first frame.
    const ScreenFramePool* pool() const { return pool_.get(); }

private:
    std::int32_t pictureWidth_ = 0;
    std::int32_t pictureHeight_ = 0;
    std::unique_ptr<ScreenFramePool> pool_;
    // The whole picture converted at its own size, kept for output that is scaled.
    transport::PixelBuffer picture_;
};

}  // namespace velto::host
