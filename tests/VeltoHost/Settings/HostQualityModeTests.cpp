/*
 * Pins down what each quality mode means: its stored name, the video policy it gives and the
 * bitrate caps it gives. The policy depends on the mode together with the route, the canvas flag
 * and the high-resolution flag, while the caps depend on mode and route alone. The expected values
 * are written out in full, so a change to one of them has to be made here as well.
 */
#include "VeltoHost/Settings/HostQualityMode.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::host;

TEST(HostQualityMode, StoredNames) {
    struct Row {
        std::string text;
        std::optional<HostQualityMode> mode;
    };
    const Row rows[] = {
        {"Auto", HostQualityMode::automatic},  {"Sharper", HostQualityMode::sharper},
        {"Smoother", HostQualityMode::smoother}, {"Data Saver", HostQualityMode::dataSaver},
        {"data saver", std::nullopt},          {"DataSaver", std::nullopt},
        {"Data Saver ", std::nullopt},         {"auto", std::nullopt},
        {"", std::nullopt},
    };
    // Names must match exactly in case and spacing. A recognised name must also come back
    // unchanged from toString(), otherwise a saved choice could not be read again.
    for (const auto& row : rows) {
        EXPECT_EQ(hostQualityModeFromString(row.text), row.mode) << '"' << row.text << '"';
        if (row.mode) {
            EXPECT_EQ(toString(*row.mode), row.text);
        }
    }
}

// Each row is one combination of inputs, not the full set. Automatic gives native resolution at 60
// only in the row with neither cloud nor canvas; either one brings it down to the bounded size at
// 30.
TEST(HostQualityMode, PolicyTable) {
    using M = HostQualityMode;
    using D = ScreenDegradationPreference;
    const auto native = ScreenCaptureResolutionLimit::native();
    auto bounded = ScreenCaptureResolutionLimit::bounded;
    struct Row {
        M mode;
        bool cloud, canvas, highResolution;
        ScreenCaptureResolutionLimit resolution;
        std::int64_t fps;
        D degradation;
    };
    // For sharper, canvas trades frames for detail: 30 without it, 20 with it, and 15 at the
    // larger bound when high resolution is on and the route is not cloud. Smoother gives up frames
    // instead, 60 in its plain row and 30 with all flags set, at the same resolution. Data saver
    // gives the same policy in both of its rows.
    const Row rows[] = {
        {M::automatic, true, false, false, bounded(4194304, 4096), 30, D::balanced},
        {M::automatic, true, true, true, bounded(4194304, 4096), 30, D::balanced},
        {M::automatic, false, true, false, bounded(4194304, 4096), 30, D::balanced},
        {M::automatic, false, true, true, bounded(4194304, 4096), 30, D::balanced},
        {M::automatic, false, false, true, native, 60, D::balanced},
        {M::sharper, true, false, false, bounded(4194304, 4096), 30, D::maintainResolution},
        {M::sharper, false, false, true, bounded(4194304, 4096), 30, D::maintainResolution},
        {M::sharper, false, true, true, bounded(8388608, 4096), 15, D::maintainResolution},
        {M::sharper, true, true, false, bounded(4194304, 4096), 20, D::maintainResolution},
        {M::smoother, false, false, false, bounded(2097152, 2560), 60, D::maintainFramerate},
        {M::smoother, true, true, true, bounded(2097152, 2560), 30, D::maintainFramerate},
        {M::dataSaver, false, false, false, bounded(1048576, 2048), 12, D::balanced},
        {M::dataSaver, true, true, true, bounded(1048576, 2048), 12, D::balanced},
    };
    for (const auto& row : rows) {
        auto policy = videoQualityPolicy(row.mode, row.cloud, row.canvas, row.highResolution);
        EXPECT_EQ(policy, ScreenVideoQualityPolicy(row.resolution, row.fps, row.degradation))
            << toString(row.mode) << " cloud=" << row.cloud << " canvas=" << row.canvas;
        EXPECT_EQ(policy.validationProblem(), std::nullopt) << toString(row.mode);
        // Canvas policies must pass a further check. The other rows are not held to it.
        if (row.canvas) {
            EXPECT_TRUE(policy.isValidForCanvas()) << toString(row.mode);
        }
    }
}

// The caps a new session's peer gets: automatic follows the route, the others never do.
TEST(HostQualityMode, BitrateCapsTable) {
    using M = HostQualityMode;
    struct Row {
        M mode;
        bool cloud;
        ScreenBitrateCaps caps;
    };
    // Each mode has a row for both routes. The equal pairs for sharper, smoother and data saver
    // show that the route is ignored, while automatic lowers all five numbers on cloud, the first
    // from 2,000,000 to 500,000.
    const Row rows[] = {
        {M::automatic, false, {2'000'000, 20'000'000, 2'000'000, 10'000'000, 30'000'000}},
        {M::automatic, true, {500'000, 8'000'000, 300'000, 2'000'000, 12'000'000}},
        {M::sharper, false, {1'000'000, 20'000'000, 500'000, 8'000'000, 25'000'000}},
        {M::sharper, true, {1'000'000, 20'000'000, 500'000, 8'000'000, 25'000'000}},
        {M::smoother, false, {2'000'000, 12'000'000, 1'000'000, 6'000'000, 16'000'000}},
        {M::smoother, true, {2'000'000, 12'000'000, 1'000'000, 6'000'000, 16'000'000}},
        {M::dataSaver, false, {150'000, 1'500'000, 100'000, 750'000, 2'000'000}},
        {M::dataSaver, true, {150'000, 1'500'000, 100'000, 750'000, 2'000'000}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(screenBitrateCaps(row.mode, row.cloud), row.caps) << toString(row.mode) << " cloud=" << row.cloud;
    }
}
