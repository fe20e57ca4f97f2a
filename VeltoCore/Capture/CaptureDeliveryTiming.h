#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velto {

// A frame's display time as the platform hands it over: absent, or a value of whatever kind
// the platform chose. Only a whole unsigned number is a usable time.
using CaptureDisplayTime = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// The capture-to-callback latency that the capturer samples once a second.
struct CaptureDeliveryTiming {
    // (callback - display time) in host clock ticks scaled by the timebase, in milliseconds;
    // none for an unusable display time or timebase, a callback before the display time, or
    // a result outside 0...600000 ms.
    static std::optional<double> milliseconds(const std::optional<CaptureDisplayTime>& displayTime,
                                              std::uint64_t callbackMachTime, std::uint32_t timebaseNumerator,
                                              std::uint32_t timebaseDenominator);
};

}  // namespace velto
