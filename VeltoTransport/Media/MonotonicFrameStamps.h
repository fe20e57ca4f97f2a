#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velto::transport {

// Turns capture's presentation times into the stamps the engine accepts: on CLOCK_MONOTONIC
// (std::chrono::steady_clock), never ahead of it and never more than `maxLag` behind it, and
// each at least `minStep` after the one before. The engine drops, without a word, a frame whose
// stamp does not advance by a millisecond, so a capture that restarts counting from zero, or
// stamps on another clock, is moved onto the monotonic clock here and keeps its own spacing from
// then on.
class MonotonicFrameStamps {
public:
    static constexpr std::chrono::nanoseconds minStep = std::chrono::milliseconds(1);
    static constexpr std::chrono::nanoseconds maxLag = std::chrono::seconds(1);

    // `timeStampNs` as given by capture, `nowNs` the monotonic clock when the frame is handed on.
    std::int64_t stamp(std::int64_t timeStampNs, std::int64_t nowNs);
    // The stamp of a frame handed on again at `nowNs`; capture's own times are left as they were.
    std::int64_t repeat(std::int64_t nowNs);

private:
    std::int64_t after(std::int64_t stamp);

    std::int64_t offset_ = 0;
    std::optional<std::int64_t> last_;
};

}  // namespace velto::transport
