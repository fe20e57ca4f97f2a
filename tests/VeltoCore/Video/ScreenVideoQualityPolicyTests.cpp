/*
 * Pins the limits on screen capture settings and the bitrate presets. A table of resolution and
 * frame rate pairs is run through both the general validation and the stricter canvas rule, with
 * values on and just past each limit. The other tests check that equality notices a changed field
 * and that the bitrate caps hold whatever numbers they are given.
 */
#include "VeltoCore/Video/ScreenBitrateCaps.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"

#include <gtest/gtest.h>

using namespace velto;

TEST(ScreenVideoQualityPolicy, ValidationAndCanvasRules) {
    using L = ScreenCaptureResolutionLimit;
    struct Row {
        L resolution;
        std::int64_t fps;
        // No value means the policy is valid; otherwise this is the exact text of the first
        // problem found.
        std::optional<std::string> problem;
        bool canvas;
    };
    const std::optional<std::string> none;
    const std::string rate = "frame rate outside 1...60";
    const std::string size = "capture resolution outside limits";
    const std::string pixelRate = "capture pixel rate outside limit";
    // The pixel rate limit is inclusive: 8,388,608 x 15 and 4,194,304 x 30 both give 125,829,120
    // and pass, while one frame more fails. Sizes pass from 4 to 8,388,608 pixels and from 2 to
    // 4096 in the longest dimension. A native resolution can be valid but is refused for a canvas
    // at any of the rates tried.
    const Row rows[] = {
        {L::native(), 0, rate, false},
        {L::native(), 61, rate, false},
        {L::bounded(3, 1), 0, rate, false},  // the frame rate is reported before the size
        {L::native(), 60, none, false},
        {L::native(), 1, none, false},
        {L::bounded(8'388'608, 4096), 15, none, true},  // exactly the pixel rate
        {L::bounded(8'388'608, 4096), 16, pixelRate, false},
        {L::bounded(4'194'304, 4096), 30, none, true},
        {L::bounded(4'194'304, 4096), 31, pixelRate, false},
        {L::bounded(2'073'600, 1920), 60, none, false},  // valid, but a canvas runs at 30 at most
        {L::bounded(4, 2), 60, none, false},
        {L::bounded(4, 2), 30, none, true},
        {L::bounded(3, 4096), 30, size, false},
        {L::bounded(8'388'609, 4096), 1, size, false},
        {L::bounded(1'000'000, 1), 30, size, false},
        {L::bounded(1'000'000, 4097), 30, size, false},
    };
    for (const auto& row : rows) {
        const ScreenVideoQualityPolicy policy(row.resolution, row.fps, ScreenDegradationPreference::balanced);
        // Null for a native resolution, which has no numbers to print in the label.
        const auto* b = row.resolution.asBounded();
        const std::string label = (b ? std::to_string(b->maxPixels) + "/" + std::to_string(b->maxDimension) : "native") +
                                  " @" + std::to_string(row.fps);
        EXPECT_EQ(policy.validationProblem(), row.problem) << label;
        EXPECT_EQ(policy.isValidForCanvas(), row.canvas) << label;
    }
}

TEST(ScreenVideoQualityPolicy, EqualityCoversEveryField) {
    const ScreenVideoQualityPolicy a(ScreenCaptureResolutionLimit::bounded(4'194'304, 4096), 30,
                                     ScreenDegradationPreference::balanced);
    auto b = a;
    EXPECT_EQ(a, b);
    b.degradationPreference = ScreenDegradationPreference::maintainFramerate;
    EXPECT_NE(a, b);
    EXPECT_NE(ScreenCaptureResolutionLimit::bounded(4, 2), ScreenCaptureResolutionLimit::bounded(4, 3));
    EXPECT_EQ(ScreenCaptureResolutionLimit::native(), ScreenCaptureResolutionLimit::native());
}

TEST(ScreenBitrateCaps, PresetsAndUncheckedValues) {
    EXPECT_EQ(ScreenBitrateCaps::lan, (ScreenBitrateCaps{2'000'000, 20'000'000, 2'000'000, 10'000'000, 30'000'000}));
    EXPECT_EQ(ScreenBitrateCaps::internet, (ScreenBitrateCaps{500'000, 8'000'000, 300'000, 2'000'000, 12'000'000}));
    // The minimum is above the maximum on purpose: the struct keeps the values as given and
    // neither swaps nor clamps them.
    const ScreenBitrateCaps inverted{9, 1, 9, 5, 1};
    EXPECT_EQ(inverted.encodingMinBps, 9);
    EXPECT_NE(inverted, ScreenBitrateCaps::lan);
}
