#include <gtest/gtest.h>

#include <vector>

#include "VeltoHost/Platform/X11/InputWheelClicks.h"

namespace velto::host::x11 {
namespace {

TEST(InputWheelClicks, CarriesWhatIsLeftBelowAClickAndCapsEachDelta) {
    struct Row {
        std::int32_t pixels;
        std::int32_t clicks;
        std::int32_t remainder;
    };
    // One axis, fed in order.
    const std::vector<Row> rows{
        {10, 0, 10},    {10, 0, 20},    {25, 1, 5},       // small deltas add up to a click
        {-30, 0, -30},                                    // turning back starts afresh
        {-50, -2, 0},   {0, 0, 0},      {120, 3, 0},      //
        {439, 10, 39},  {1, 1, 0},                        // exactly the cap
        {10000, 10, 0}, {-10000, -10, 0}, {441, 10, 0},   // beyond the cap the rest is dropped
        {-39, 0, -39},  {-1, -1, 0},
    };
    InputWheelClicks wheel;
    for (const Row& row : rows) {
        EXPECT_EQ(wheel.clicks(row.pixels), row.clicks) << row.pixels;
        EXPECT_EQ(wheel.remainder(), row.remainder) << row.pixels;
    }
}

}  // namespace
}  // namespace velto::host::x11
