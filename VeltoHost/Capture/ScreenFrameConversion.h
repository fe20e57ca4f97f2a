#pragma once

#include <cstdint>

#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

// Turns one captured BGRA (or BGRx) picture into a new I420 frame of the stream's output size,
// in the transport's BT.709 colours. `fullSize` is scratch kept between frames for pictures that
// are scaled. Returns an empty buffer when the picture cannot be converted.
transport::PixelBuffer convertCapturedPicture(const transport::PixelBuffer& bgra, std::int32_t outputWidth,
                                              std::int32_t outputHeight, transport::PixelBuffer& fullSize);

}  // namespace velto::host
