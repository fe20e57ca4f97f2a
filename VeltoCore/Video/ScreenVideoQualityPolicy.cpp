/*
 * Checks a policy against fixed limits on frame rate, frame size and pixels per second. One check
 * names the first problem, the other gives a yes or no for a canvas; both use the same range
 * helpers.
 */
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"

namespace velto {

namespace {

constexpr std::int64_t maxFrameRate = 60;
constexpr std::int64_t maxCanvasFrameRate = 30;

bool frameRateInRange(std::int64_t fps) { return fps >= 1 && fps <= maxFrameRate; }

bool boundsInRange(const ScreenCaptureResolutionLimit::Bounded& b) {
    return b.maxPixels >= 4 && b.maxPixels <= ScreenVideoQualityPolicy::maxPixels && b.maxDimension >= 2 &&
           b.maxDimension <= ScreenVideoQualityPolicy::maxDimension;
}

}  // namespace

std::optional<std::string> ScreenVideoQualityPolicy::validationProblem() const {
    if (!frameRateInRange(maxFramesPerSecond)) return "frame rate outside 1...60";
    const auto* bounded = resolution.asBounded();
    // A native resolution carries no numbers, so only its frame rate is judged.
    if (!bounded) return std::nullopt;
    if (!boundsInRange(*bounded)) return "capture resolution outside limits";
    // Both factors are range-checked above, so the product fits.
    if (bounded->maxPixels * maxFramesPerSecond > maxPixelRate) return "capture pixel rate outside limit";
    return std::nullopt;
}

// Stricter than validationProblem(): native resolution is refused and the rate stops at 30. The
// product comes last, so it is computed only from factors already in range.
bool ScreenVideoQualityPolicy::isValidForCanvas() const {
    const auto* bounded = resolution.asBounded();
    return frameRateInRange(maxFramesPerSecond) && bounded && boundsInRange(*bounded) &&
           maxFramesPerSecond <= maxCanvasFrameRate && bounded->maxPixels * maxFramesPerSecond <= maxPixelRate;
}

}  // namespace velto
