#pragma once

#include <cstdint>

namespace velto::host::x11 {

// Turns pixel scroll deltas of one axis into whole wheel clicks. What is left below a click is
// carried to the next delta in the same direction; one delta never gives more than
// `maximumClicksPerEvent` clicks, and what lies beyond that is dropped rather than carried.
class InputWheelClicks {
public:
    static constexpr std::int32_t pixelsPerClick = 40;
    static constexpr std::int32_t maximumClicksPerEvent = 10;

    // Signed: positive for the positive direction of the axis.
    std::int32_t clicks(std::int32_t pixels);
    std::int32_t remainder() const { return remainder_; }

private:
    std::int32_t remainder_ = 0;
};

}  // namespace velto::host::x11
