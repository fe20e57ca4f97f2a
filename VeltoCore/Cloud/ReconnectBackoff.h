#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "VeltoCore/Support/BootClock.h"

namespace velto {

// The delays between the signalling client's connection attempts: doubling from `base` up to
// `max`, spread by ±`jitter`, and starting again from `base` after a connection that lasted
// `stableAfter`. Instants are on the clock that keeps counting through sleep.
class ReconnectBackoff {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = BootClock::time_point;

    ReconnectBackoff(Duration base, Duration max, double jitter, Duration stableAfter)
        : base(base), max(max), jitter(jitter), stableAfter(stableAfter) {}

    void connected(Instant at) { connectedAt_ = at; }
    void disconnected(Instant at);
    // The next delay; counts the attempt. `random` in [0, 1) spreads it (0 the shortest, 1 the longest).
    Duration nextDelay(double random);

    std::int64_t attempt() const { return attempt_; }

    Duration base;
    Duration max;
    double jitter;
    Duration stableAfter;

    friend bool operator==(const ReconnectBackoff&, const ReconnectBackoff&) = default;

private:
    std::optional<Instant> connectedAt_;
    std::int64_t attempt_ = 0;
};

}  // namespace velto
