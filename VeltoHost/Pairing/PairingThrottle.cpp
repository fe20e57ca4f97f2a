/*
 * Runs two separate limits over one State and one mutex: a token bucket that takeToken refills and
 * spends, and a failure cool-down that record sets and allowsAttempt reads. No timer adds tokens;
 * they are credited when takeToken runs, so state() may show fewer than the next take will find.
 */
#include "VeltoHost/Pairing/PairingThrottle.h"

#include <algorithm>
#include <cstdint>

namespace velto::host {

void PairingThrottle::State::refill(Instant now, const Limits& limits) {
    if (tokens >= limits.capacity) {
        refilledAt = now;
        return;
    }
    // Whole intervals, rounded towards zero; an instant read a little before the lock was
    // taken can lie before refilledAt and earns nothing.
    auto earned = (now - refilledAt) / limits.refillInterval;
    if (earned < 1) return;
    // Added in a wide type because a long idle time could earn more than an int holds.
    auto sum = static_cast<long long>(tokens) + earned;
    tokens = static_cast<int>(std::min<long long>(sum, limits.capacity));
    if (sum < limits.capacity) {
        // Moves on only by the time paid for: at 15 s an interval, 40 s earns 2 tokens and leaves
        // 10 s towards the next.
        refilledAt += earned * limits.refillInterval;
    } else {
        refilledAt = now;
    }
}

PairingThrottle::PairingThrottle(Limits limits, std::function<Instant()> now)
    : limits_(limits), now_(std::move(now)) {
    state_.tokens = limits_.capacity;
    state_.refilledAt = now_();
}

bool PairingThrottle::takeToken() {
    auto now = now_();
    std::lock_guard lock(mutex_);
    state_.refill(now, limits_);
    if (state_.tokens <= 0) return false;
    --state_.tokens;
    return true;
}

bool PairingThrottle::allowsAttempt() const {
    auto now = now_();
    std::lock_guard lock(mutex_);
    return !state_.cooldownEnds || now >= *state_.cooldownEnds;
}

void PairingThrottle::record(bool succeeded) {
    auto now = now_();
    std::lock_guard lock(mutex_);
    if (succeeded) {
        state_.failures = 0;
        state_.cooldownEnds.reset();
        return;
    }
    ++state_.failures;
    // The exponent stops at 16 so the product cannot overflow.
    auto exponent = std::min(state_.failures - 1, 16);
    // With the default limits, failures in a row give 5, 10, 20 and 40 s; the fifth would give 80
    // s and is held to 60 s.
    auto cooldown = std::min(Duration(limits_.firstCooldown * (std::int64_t{1} << exponent)), limits_.maxCooldown);
    state_.cooldownEnds = now + cooldown;
}

PairingThrottle::State PairingThrottle::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace velto::host
