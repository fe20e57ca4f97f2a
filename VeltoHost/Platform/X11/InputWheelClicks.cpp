/*
 * Adds each pixel delta to the carried remainder, gives out the whole clicks and keeps the rest
 * for the next call.
 */
#include "VeltoHost/Platform/X11/InputWheelClicks.h"

#include <cstdint>

namespace velto::host::x11 {

std::int32_t InputWheelClicks::clicks(std::int32_t pixels) {
    if (pixels == 0) return 0;
    // A change of direction starts afresh.
    if ((pixels > 0) != (remainder_ > 0) && remainder_ != 0) remainder_ = 0;
    // In 64 bits, since the remainder plus a delta near the int32 limit would overflow.
    std::int64_t total = std::int64_t(remainder_) + pixels;
    std::int64_t whole = total / pixelsPerClick;
    if (whole > maximumClicksPerEvent || whole < -maximumClicksPerEvent) {
        remainder_ = 0;
        return whole > 0 ? maximumClicksPerEvent : -maximumClicksPerEvent;
    }
    // 100 pixels give 2 clicks and carry 20; 20 more then give 1 and carry 0.
    remainder_ = static_cast<std::int32_t>(total - whole * pixelsPerClick);
    return static_cast<std::int32_t>(whole);
}

}  // namespace velto::host::x11
