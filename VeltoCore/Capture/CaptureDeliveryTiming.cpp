/*
 * Turns a display time and a callback time, both in host clock ticks, into a latency in
 * milliseconds. The display time is first narrowed to an unsigned number through its decimal text,
 * then checked together with the timebase, and the scaled difference is range-checked last. A
 * check that fails gives an empty result, so a caller cannot tell a missing time from an unusable
 * one.
 */
#include "VeltoCore/Capture/CaptureDeliveryTiming.h"

#include <charconv>
#include <cmath>

#include "VeltoCore/Support/Overloaded.h"

namespace velto {

namespace {

// The decimal text of the number must read as an unsigned 64-bit value: digits only, with an
// optional leading "+".
std::optional<std::uint64_t> unsignedValue(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // An overflow is reported as an error, so 18446744073709551616 gives none, not a wrapped
    // value.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> CaptureDeliveryTiming::milliseconds(const std::optional<CaptureDisplayTime>& displayTime,
                                                          std::uint64_t callbackMachTime,
                                                          std::uint32_t timebaseNumerator,
                                                          std::uint32_t timebaseDenominator) {
    if (!displayTime) return std::nullopt;
    std::optional<std::uint64_t> display = std::visit(
        Overloaded{
            [](bool) -> std::optional<std::uint64_t> { return std::nullopt; },
            [](double) -> std::optional<std::uint64_t> { return std::nullopt; },
            [](const std::string&) -> std::optional<std::uint64_t> { return std::nullopt; },
            [](std::int64_t v) { return unsignedValue(std::to_string(v)); },
            [](std::uint64_t v) { return unsignedValue(std::to_string(v)); },
        },
        *displayTime);
    if (!display) return std::nullopt;
    // The order test keeps the unsigned subtraction below from wrapping to a huge tick count.
    if (timebaseNumerator == 0 || timebaseDenominator == 0 || *display == 0 || callbackMachTime < *display) {
        return std::nullopt;
    }
    // With a timebase of 125/3, 240000 ticks are 10000000 ns, so 10 ms.
    double ms = static_cast<double>(timebaseNumerator) * static_cast<double>(callbackMachTime - *display) /
                static_cast<double>(timebaseDenominator) / 1'000'000.0;
    if (!std::isfinite(ms) || ms < 0 || ms > 600'000) return std::nullopt;
    return ms;
}

}  // namespace velto
