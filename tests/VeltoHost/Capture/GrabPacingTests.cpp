// The grab allowance of a capture that takes a picture when the screen changed, run against
// changes on a simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "VeltoHost/Capture/GrabPacing.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

constexpr Duration interval = std::chrono::nanoseconds(1'000'000'000 / 60);

struct Grab {
    Clock::time_point at;
    // From the first change it takes in to the grab.
    Duration wait;
};

// Grabs as the capture loop does: once changed, at the change or at the allowance, whichever
// is later, taking in every change up to then; the grab itself lasts `cost`.
std::vector<Grab> grabsOf(const std::vector<Clock::time_point>& changes, Duration cost) {
    std::vector<Grab> grabs;
    auto allowed = Clock::time_point{};
    std::size_t next = 0;
    while (next < changes.size()) {
        const auto firstChange = changes[next];
        const auto at = std::max(firstChange, allowed);
        while (next < changes.size() && changes[next] <= at) ++next;
        grabs.push_back({at, at - firstChange});
        allowed = nextGrabAllowed(allowed, at + cost, interval);
    }
    return grabs;
}

TEST(GrabPacingTest, AProgramDrawingAtTheFrameRateIsTakenWithinItsOwnJitter) {
    // A drawing every frame interval at some phase against the capture's clock, each one up to
    // 2 ms early or late; grabs cost 1 ms. A pacing that restarts at each grab holds every such
    // change back by the grab's cost and more, up to a whole interval.
    for (const auto phase : {0ms, 1ms, 4ms, 8ms, 9ms, 12ms, 16ms}) {
        std::vector<Clock::time_point> changes;
        for (int k = 0; k < 600; ++k) {
            const auto jitter = std::chrono::milliseconds((k * 7) % 5 - 2);
            changes.push_back(Clock::time_point{} + 1s + phase + k * interval + jitter);
        }
        const auto grabs = grabsOf(changes, 1ms);
        EXPECT_EQ(grabs.size(), changes.size()) << "phase " << phase.count() << " ms: every drawing is grabbed";
        Duration longest{};
        for (const auto& grab : grabs) longest = std::max(longest, grab.wait);
        EXPECT_LE(longest, 4ms) << "phase " << phase.count() << " ms";
    }
}

TEST(GrabPacingTest, GrabsAverageAtMostTheFrameRateAndAreNeverCloserThanHalfAnInterval) {
    // A screen that changes every millisecond for ten seconds, then after a still spell again,
    // whatever a grab costs.
    for (const auto cost : {Duration{}, Duration{1ms}, Duration{5ms}, Duration{12ms}, Duration{20ms}}) {
        std::vector<Clock::time_point> changes;
        for (int ms = 0; ms < 10'000; ++ms) changes.push_back(Clock::time_point{} + 1s + std::chrono::milliseconds(ms));
        for (int ms = 0; ms < 1'000; ++ms) changes.push_back(Clock::time_point{} + 20s + std::chrono::milliseconds(ms));
        const auto grabs = grabsOf(changes, cost);
        const auto inBusySpell = [&](Clock::time_point from, Clock::time_point to) {
            return std::count_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.at >= from && g.at < to; });
        };
        EXPECT_LE(inBusySpell(Clock::time_point{} + 1s, Clock::time_point{} + 11s), 601) << "cost " << cost.count();
        EXPECT_LE(inBusySpell(Clock::time_point{} + 20s, Clock::time_point{} + 21s), 61) << "cost " << cost.count();
        for (std::size_t i = 1; i < grabs.size(); ++i) {
            ASSERT_GE(grabs[i].at - grabs[i - 1].at, interval / 2) << "cost " << cost.count() << ", grab " << i;
        }
        // The first change after the still spell is taken at once.
        const auto afterStill = std::find_if(grabs.begin(), grabs.end(),
                                             [](const Grab& g) { return g.at >= Clock::time_point{} + 20s; });
        ASSERT_NE(afterStill, grabs.end());
        EXPECT_EQ(afterStill->wait, Duration{});
    }
}

}  // namespace
}  // namespace velto::host
