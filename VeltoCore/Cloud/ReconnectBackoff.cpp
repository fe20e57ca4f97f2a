/*
 * Computes reconnection delays from an attempt count that only a long enough connection resets.
 */
#include "VeltoCore/Cloud/ReconnectBackoff.h"

#include <algorithm>
#include <cmath>

namespace velto {

void ReconnectBackoff::disconnected(Instant at) {
    // A short connection, or none, keeps the count growing.
    if (connectedAt_ && at - *connectedAt_ >= stableAfter) attempt_ = 0;
    connectedAt_.reset();
}

ReconnectBackoff::Duration ReconnectBackoff::nextDelay(double random) {
    const std::int64_t n = attempt_++;
    // The exponent stops at 30 while the count goes on.
    const double growth = double(base.count()) * std::ldexp(1.0, int(std::min<std::int64_t>(n, 30)));
    const double capped = std::min(growth, double(max.count()));
    // Maps 0..1 to -1..1: a capped 30 s with jitter 0.2 gives 24 to 36 s, so the spread may exceed
    // `max`.
    const double spread = random > 0 ? 2 * std::min(random, 1.0) - 1 : -1;
    const double delay = std::round(capped * (1 + jitter * spread));  // halves away from zero
    return Duration(std::int64_t(delay));
}

}  // namespace velto
