/*
 * Checks how a display time, a callback time in ticks and a timebase fraction become a delay in
 * milliseconds, or nullopt when they cannot be used. One table holds all the cases.
 */
#include "VeltoCore/Capture/CaptureDeliveryTiming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

TEST(CaptureDeliveryTimingTest, MillisecondsFollowTheTimebaseAndRefuseUnusableTimes) {
    struct Case {
        std::string name;
        // The type held matters as well as the number: positive signed and unsigned integers are
        // usable, while a double, a bool or a string is refused.
        std::optional<CaptureDisplayTime> displayTime;
        std::uint64_t callback;
        std::uint32_t numerator;
        std::uint32_t denominator;
        std::optional<double> expected;
    };
    const std::uint64_t t = 5'000'000;
    // The delay is (callback - display) * numerator / denominator / 1e6, so a million ticks at
    // 125/3 give about 41.67 ms. The limit rows start at tick 1 because a display time of 0 is
    // refused.
    const std::vector<Case> cases{
        {"125/3 over a million ticks", CaptureDisplayTime(std::uint64_t{t}), t + 1'000'000, 125, 3, 125.0 * 1e6 / 3 / 1e6},
        {"signed whole number", CaptureDisplayTime(std::int64_t{5'000'000}), t + 2'000'000, 1, 1, 2.0},
        {"same instant", CaptureDisplayTime(std::uint64_t{t}), t, 1, 1, 0.0},
        {"milliseconds as ticks", CaptureDisplayTime(std::uint64_t{1000}), 1016, 1'000'000, 1, 16.0},
        {"600000 ms is the limit", CaptureDisplayTime(std::uint64_t{1}), 600'000'000'001, 1, 1, 600'000.0},
        {"700000 ms is too long", CaptureDisplayTime(std::uint64_t{1}), 700'000'000'001, 1, 1, std::nullopt},
        {"absent", std::nullopt, t, 1, 1, std::nullopt},
        {"floating point", CaptureDisplayTime(5e6), t, 1, 1, std::nullopt},
        {"Boolean", CaptureDisplayTime(true), t, 1, 1, std::nullopt},
        {"text", CaptureDisplayTime(std::string("5000000")), t, 1, 1, std::nullopt},
        {"negative", CaptureDisplayTime(std::int64_t{-5}), t, 1, 1, std::nullopt},
        {"zero display time", CaptureDisplayTime(std::uint64_t{0}), t, 1, 1, std::nullopt},
        {"callback before display", CaptureDisplayTime(std::uint64_t{t}), t - 1, 1, 1, std::nullopt},
        {"zero numerator", CaptureDisplayTime(std::uint64_t{t}), t + 1, 0, 1, std::nullopt},
        {"zero denominator", CaptureDisplayTime(std::uint64_t{t}), t + 1, 1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto ms = CaptureDeliveryTiming::milliseconds(c.displayTime, c.callback, c.numerator, c.denominator);
        // Ends the test when only one side has a value, since the comparison below dereferences
        // both.
        ASSERT_EQ(ms.has_value(), c.expected.has_value()) << c.name;
        if (ms) {
            EXPECT_DOUBLE_EQ(*ms, *c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace velto
