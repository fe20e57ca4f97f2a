// The grab allowance of a capture that takes a picture when the screen changed, run against
// changes on a simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
    GrabAllowance<Clock::time_point> allowance;
    std::size_t next = 0;
    while (next < changes.size()) {
        const auto firstChange = changes[next];
        const auto at = std::max(firstChange, allowance.earliest);
        while (next < changes.size() && changes[next] <= at) ++next;
        grabs.push_back({at, at - firstChange});
        allowance.grabbed(at + cost, interval, at - firstChange);
    }
    return grabs;
}

TEST(GrabPacingTest, AProgramDrawingAtTheFrameRateIsTakenWithinItsOwnJitter) {
    // A drawing every frame interval at some phase against the capture's clock, each one up to
    // 2 ms early or late; grabs cost 1 ms. Before the program starts drawing, the capture may
    // have grabbed other changes (a pointer moved, a drawing taken half made) at any phase. A
    // pacing that restarts at each grab holds every drawing back by the grab's cost and more; one
    // that keeps its own ticks holds every drawing after a grab like those back by the same
    // amount, up to half an interval, for as long as the program draws: such a wait must die
    // out within a few drawings.
    struct Before {
        const char* what;
        std::vector<Duration> changes;  // from the first drawing
    };
    const std::vector<Before> befores{
        {"nothing", {}},
        {"one change", {-30ms}},
        {"two changes half an interval apart", {-13ms, -13ms + interval / 2}},
        {"a busy spell", {-40ms, -39ms, -38ms, -30ms, -25ms, -21ms, -20ms, -12ms, -6ms}},
    };
    for (const auto& before : befores) {
        for (const auto phase : {0ms, 1ms, 4ms, 8ms, 9ms, 12ms, 16ms}) {
            const auto first = Clock::time_point{} + 1s + phase;
            std::vector<Clock::time_point> changes;
            for (const auto change : before.changes) changes.push_back(first + change);
            const auto drawings = changes.size();
            for (int k = 0; k < 600; ++k) {
                const auto jitter = std::chrono::milliseconds((k * 7) % 5 - 2);
                changes.push_back(first + k * interval + jitter);
            }
            const auto grabs = grabsOf(changes, 1ms);
            const auto context = std::string("after ") + before.what + ", phase " + std::to_string(phase.count()) + " ms";
            EXPECT_GE(grabs.size(), changes.size() - drawings) << context << ": every drawing is grabbed";
            Duration longest{};
            for (const auto& grab : grabs) {
                if (grab.at >= first + 8 * interval) longest = std::max(longest, grab.wait);
            }
            EXPECT_LE(longest, 4ms) << context;
        }
    }
}

TEST(GrabPacingTest, GrabsAverageAtMostTheFrameRateAndOneASecondAndAreNeverCloserThanHalfAnInterval) {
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
        // 60 a second, one more a second to catch up with a program drawing at our rate, and at
        // the start of a busy spell one early grab and one more from the credit.
        EXPECT_LE(inBusySpell(Clock::time_point{} + 1s, Clock::time_point{} + 11s), 10 * 61 + 2) << "cost " << cost.count();
        EXPECT_LE(inBusySpell(Clock::time_point{} + 20s, Clock::time_point{} + 21s), 61 + 2) << "cost " << cost.count();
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
