// The one grab clock of a desktop canvas, driven by hand on a simulated clock.
#include "VeltoHost/Capture/CanvasGrabClock.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using Time = CanvasGrabClock::Time;

constexpr Time interval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr Time start = 10s;

TEST(CanvasGrabClockTest, DisplaysThatChangeTogetherGrabOnOneTickThatTheCanvasComposesOnce) {
    CanvasGrabClock clock(3, interval);
    EXPECT_EQ(clock.joinWindow(), 4ms);
    ASSERT_TRUE(clock.tryCompose(start));  // the clock runs
    const auto tick = clock.nextTick();

    EXPECT_TRUE(clock.tryGrab(0, tick)) << "the first change opens a tick";
    EXPECT_TRUE(clock.tryGrab(1, tick + 1ms)) << "a change reported a little later joins it";
    EXPECT_FALSE(clock.tryGrab(0, tick + 2ms)) << "one grab per display and tick";
    EXPECT_EQ(clock.nextTick(), tick + interval) << "ticks keep to the frame clock";

    // The canvas waits for the frames on their way, by when each display's newest was grabbed.
    EXPECT_TRUE(clock.grabInFlight(0, tick - 1ms));
    EXPECT_TRUE(clock.grabInFlight(1, tick - interval));
    EXPECT_FALSE(clock.grabInFlight(1, tick + 4ms));
    EXPECT_FALSE(clock.grabInFlight(2, Time::min())) << "a display that did not grab holds nothing back";
    clock.withdraw(1);
    EXPECT_FALSE(clock.grabInFlight(1, tick - interval)) << "a display whose change lay elsewhere";

    EXPECT_TRUE(clock.tryCompose(tick + 6ms));
    EXPECT_FALSE(clock.tryCompose(tick + 7ms)) << "one canvas frame per tick";
    EXPECT_FALSE(clock.tryGrab(2, tick + 3ms)) << "a composed tick takes no one more";
    EXPECT_FALSE(clock.tryGrab(2, tick + interval - 1ns));

    EXPECT_TRUE(clock.tryGrab(2, tick + interval)) << "the next tick";
    EXPECT_FALSE(clock.tryGrab(0, tick + interval + clock.joinWindow() + 1ns)) << "too late to join";
    EXPECT_TRUE(clock.tryGrab(1, tick + interval + clock.joinWindow()));
}

TEST(CanvasGrabClockTest, TicksKeepToTheRateAndNeverComeCloserThanHalfAnInterval) {
    // Two displays that change every millisecond, each trying to grab whenever it may, and a
    // canvas that composes as soon as it may; then, after a still spell, a canvas whose displays
    // do not grab by the clock at all (frames that simply arrive).
    CanvasGrabClock clock(2, interval);
    std::vector<Time> ticks;
    std::map<std::size_t, std::vector<Time>> grabs;
    for (Time now = start; now < start + 10s; now += 1ms) {
        for (std::size_t display = 0; display < 2; ++display) {
            if (clock.tryGrab(display, now)) grabs[display].push_back(now);
        }
        if (clock.tryCompose(now)) ticks.push_back(now);
    }
    EXPECT_LE(ticks.size(), 301u);
    EXPECT_GE(ticks.size(), 299u);
    for (std::size_t display = 0; display < 2; ++display) EXPECT_EQ(grabs[display], ticks) << "display " << display;

    std::vector<Time> composed;
    for (Time now = start + 20s; now < start + 21s; now += 1ms) {
        if (clock.tryCompose(now)) composed.push_back(now);
    }
    ASSERT_FALSE(composed.empty());
    EXPECT_EQ(composed.front(), start + 20s) << "the first frame after a still spell goes at once";
    EXPECT_LE(composed.size(), 31u);
    ticks.insert(ticks.end(), composed.begin(), composed.end());
    for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_GE(ticks[i] - ticks[i - 1], interval / 2) << "tick " << i;
}

TEST(CanvasGrabClockTest, ADisplayOutsideTheClockIsRefused) {
    CanvasGrabClock clock(2, interval);
    EXPECT_FALSE(clock.tryGrab(2, start));
    EXPECT_FALSE(clock.grabInFlight(2, Time::min()));
}

}  // namespace
}  // namespace velto::host
