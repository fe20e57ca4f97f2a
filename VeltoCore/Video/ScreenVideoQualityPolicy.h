#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velto {

// How large captured frames may be.
class ScreenCaptureResolutionLimit {
public:
    // At most maxPixels pixels (width times height) and maxDimension pixels on either side.
    struct Bounded {
        std::int64_t maxPixels;
        std::int64_t maxDimension;
        friend bool operator==(const Bounded&, const Bounded&) = default;
    };
    // The display's own pixel size.
    struct Native {
        friend bool operator==(const Native&, const Native&) = default;
    };

    static ScreenCaptureResolutionLimit bounded(std::int64_t maxPixels, std::int64_t maxDimension) {
        return ScreenCaptureResolutionLimit(Bounded{maxPixels, maxDimension});
    }
    static ScreenCaptureResolutionLimit native() { return ScreenCaptureResolutionLimit(Native{}); }

    const Bounded* asBounded() const { return std::get_if<Bounded>(&value_); }
    bool isNative() const { return std::holds_alternative<Native>(value_); }

    friend bool operator==(const ScreenCaptureResolutionLimit&, const ScreenCaptureResolutionLimit&) = default;

private:
    explicit ScreenCaptureResolutionLimit(std::variant<Bounded, Native> value) : value_(value) {}
    std::variant<Bounded, Native> value_;
};

// What the encoder keeps when it must degrade; handed to the video sender unchanged.
enum class ScreenDegradationPreference { balanced, maintainResolution, maintainFramerate };

// Bounds of the screen video: frame size, frame rate and degradation preference. Built
// unchecked; ask `validationProblem()` before use.
struct ScreenVideoQualityPolicy {
    // 4096 x 2048, the desktop layout's pixel limit.
    static constexpr std::int64_t maxPixels = 8'388'608;
    // Pixels per side, the desktop layout's side limit.
    static constexpr std::int64_t maxDimension = 4096;
    // Pixels per second: maxPixels at 15 frames, half of it at 30, a quarter at 60.
    static constexpr std::int64_t maxPixelRate = 125'829'120;

    ScreenCaptureResolutionLimit resolution;
    std::int64_t maxFramesPerSecond;
    ScreenDegradationPreference degradationPreference;

    ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit resolution, std::int64_t maxFramesPerSecond,
                             ScreenDegradationPreference degradationPreference)
        : resolution(resolution), maxFramesPerSecond(maxFramesPerSecond), degradationPreference(degradationPreference) {}

    // The first problem found, or none when the policy is usable.
    std::optional<std::string> validationProblem() const;
    // Whether the policy may drive a composed canvas of several displays.
    bool isValidForCanvas() const;

    friend bool operator==(const ScreenVideoQualityPolicy&, const ScreenVideoQualityPolicy&) = default;
};

}  // namespace velto
