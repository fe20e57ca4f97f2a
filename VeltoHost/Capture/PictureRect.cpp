/*
 * Cuts and compares picture rectangles, adding origin and size in 64 bits so that values near the
 * 32-bit limit do not overflow.
 */
#include "VeltoHost/Capture/PictureRect.h"

#include <algorithm>

namespace velto::host {

PictureRect PictureRect::clipped(std::int32_t pictureWidth, std::int32_t pictureHeight) const {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, pictureWidth);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, pictureHeight);
    // No overlap gives the all-zero rectangle, not a negative size. With x = -4 and width 10 in a
    // picture 100 wide, x0 is 0 and x1 is 6, so the width becomes 6.
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
            static_cast<std::int32_t>(y1 - y0)};
}

bool PictureRect::contains(const PictureRect& other) const {
    return other.x >= x && other.y >= y && std::int64_t{other.x} + other.width <= std::int64_t{x} + width &&
           std::int64_t{other.y} + other.height <= std::int64_t{y} + height;
}

}  // namespace velto::host
