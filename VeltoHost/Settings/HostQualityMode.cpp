/*
 * Maps the chosen quality mode to its stored name, its capture policy and its bitrate caps. Each
 * mapping is a switch over the mode with a fallback behind it for a value outside the enum, and
 * reading a name back reuses the forward mapping, so the two directions cannot disagree.
 */
#include "VeltoHost/Settings/HostQualityMode.h"

namespace velto::host {

namespace {

using Degradation = ScreenDegradationPreference;

ScreenVideoQualityPolicy bounded(std::int64_t pixels, std::int64_t side, std::int64_t fps, Degradation degradation) {
    return {ScreenCaptureResolutionLimit::bounded(pixels, side), fps, degradation};
}

}  // namespace

std::string_view toString(HostQualityMode mode) {
    switch (mode) {
    case HostQualityMode::automatic: return "Auto";
    case HostQualityMode::sharper: return "Sharper";
    case HostQualityMode::smoother: return "Smoother";
    case HostQualityMode::dataSaver: return "Data Saver";
    }
    return "Auto";
}

std::optional<HostQualityMode> hostQualityModeFromString(std::string_view rawValue) {
    // Compares with each mode's own name, so a new mode must also be in allHostQualityModes to be
    // readable.
    for (auto mode : allHostQualityModes) {
        if (toString(mode) == rawValue) return mode;
    }
    return std::nullopt;
}

ScreenVideoQualityPolicy videoQualityPolicy(HostQualityMode mode, bool cloudRoute, bool desktopCanvas,
                                            bool highResolutionCanvas) {
    switch (mode) {
    case HostQualityMode::automatic:
        // Native resolution needs both: a direct route and no canvas. Either one alone brings the
        // bounded policy at 30 frames.
        if (!cloudRoute && !desktopCanvas) {
            return {ScreenCaptureResolutionLimit::native(), 60, Degradation::balanced};
        }
        return bounded(4'194'304, 4096, 30, Degradation::balanced);
    case HostQualityMode::sharper:
        if (!desktopCanvas) return bounded(4'194'304, 4096, 30, Degradation::maintainResolution);
        // Twice the pixels of the plain canvas at 15 instead of 20 frames, so 125,829,120 pixels a
        // second at most against 83,886,080.
        if (highResolutionCanvas) return bounded(8'388'608, 4096, 15, Degradation::maintainResolution);
        return bounded(4'194'304, 4096, 20, Degradation::maintainResolution);
    case HostQualityMode::smoother:
        // Only the frame rate differs on a canvas; the size bounds stay.
        return bounded(2'097'152, 2560, desktopCanvas ? 30 : 60, Degradation::maintainFramerate);
    case HostQualityMode::dataSaver:
        return bounded(1'048'576, 2048, 12, Degradation::balanced);
    }
    // A value outside the enum gets the data saver policy, the smallest one.
    return bounded(1'048'576, 2048, 12, Degradation::balanced);
}

ScreenBitrateCaps screenBitrateCaps(HostQualityMode mode, bool cloudRoute) {
    switch (mode) {
    case HostQualityMode::automatic: return cloudRoute ? ScreenBitrateCaps::internet : ScreenBitrateCaps::lan;
    case HostQualityMode::sharper: return {1'000'000, 20'000'000, 500'000, 8'000'000, 25'000'000};
    case HostQualityMode::smoother: return {2'000'000, 12'000'000, 1'000'000, 6'000'000, 16'000'000};
    case HostQualityMode::dataSaver: return {150'000, 1'500'000, 100'000, 750'000, 2'000'000};
    }
    return ScreenBitrateCaps::lan;
}

}  // namespace velto::host
