#pragma once

#include <cstdint>
#include <vector>

#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

// Turns one captured BGRA (or BGRx) picture into a new I420 frame of the stream's output size,
// in the transport's BT.709 colours. `fullSize` is scratch kept between frames for pictures that
// are scaled. Returns an empty buffer when the picture cannot be converted.
transport::PixelBuffer convertCapturedPicture(const transport::PixelBuffer& bgra, std::int32_t outputWidth,
                                              std::int32_t outputHeight, transport::PixelBuffer& fullSize);

// A rectangle of a picture, in its pixels.
struct PictureRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The part that lies inside a picture of `pictureWidth` x `pictureHeight`.
    PictureRect clipped(std::int32_t pictureWidth, std::int32_t pictureHeight) const;
    friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

// The converted picture of one display, kept between grabs so that only what changed is
// converted again. Each changed rectangle is widened to the whole 2 x 2 blocks it touches, so
// the kept picture is always what converting the whole grab would give.
class ChangedAreaConverter {
public:
    // Converts the parts `changed` of `bgra` into the kept picture; the first picture, or one of
    // another size, is converted whole. False, keeping nothing, when `bgra` cannot be converted.
    bool update(const transport::PixelBuffer& bgra, const std::vector<PictureRect>& changed);
    // A new frame of the output size from the kept picture, copied or scaled; empty before the
    // first update.
    transport::PixelBuffer frame(std::int32_t outputWidth, std::int32_t outputHeight) const;

private:
    transport::PixelBuffer picture_;
};

}  // namespace velto::host
