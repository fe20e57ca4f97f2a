#include "VeltoCore/Video/FrameRateCounter.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace std::chrono_literals;

namespace {
BootClock::time_point at(std::chrono::nanoseconds offset) { return BootClock::time_point(100s + offset); }
}  // namespace

TEST(FrameRateCounter, CountsArrivalsInTheWindow) {
    FrameRateCounter counter(1s);
    EXPECT_EQ(counter.fps(at(0s)), 0.0);
    for (int i = 0; i < 30; ++i) counter.record(at(std::chrono::nanoseconds(1s) * i / 30));
    const auto last = at(std::chrono::nanoseconds(1s) * 29 / 30);
    EXPECT_DOUBLE_EQ(counter.fps(last), 30.0);
    EXPECT_DOUBLE_EQ(counter.fps(last + 1s), 1.0);
    EXPECT_DOUBLE_EQ(counter.fps(last + 1s + 1ns), 0.0);
}

TEST(FrameRateCounter, WindowEdgesAndLateArrivals) {
    FrameRateCounter counter(1s);
    counter.record(at(0s));
    counter.record(at(1s));  // the first arrival lies exactly one window back: kept and counted
    EXPECT_EQ(counter.arrivals().size(), 2u);
    EXPECT_DOUBLE_EQ(counter.fps(at(1s)), 2.0);

    counter.record(at(3s));  // both earlier arrivals leave the window
    EXPECT_EQ(counter.arrivals().size(), 1u);
    counter.record(at(2500ms));  // recorded late; stays, but lies after the asked instant below
    EXPECT_DOUBLE_EQ(counter.fps(at(2400ms)), 0.0);
    EXPECT_EQ(counter.arrivals().size(), 2u);

    FrameRateCounter empty(0s);
    empty.record(at(0s));
    EXPECT_EQ(empty.fps(at(0s)), 0.0);

    FrameRateCounter copy = counter;
    copy.record(at(3100ms));
    EXPECT_EQ(counter.arrivals().size(), 2u);
}
