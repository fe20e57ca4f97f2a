#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "VeltoCore/Support/BootClock.h"

namespace velto::host {

// Limits how often unpaired sessions may begin (a token bucket) and how soon a code may be
// shown again after a failed pairing (a cool-down that doubles up to a ceiling). Callable from
// any thread; the clock keeps counting while the machine sleeps.
class PairingThrottle {
public:
    using Clock = BootClock;
    using Instant = Clock::time_point;
    using Duration = Clock::duration;

    struct Limits {
        int capacity = 4;
        Duration refillInterval = std::chrono::seconds(15);  // must be positive
        Duration firstCooldown = std::chrono::seconds(5);
        Duration maxCooldown = std::chrono::seconds(60);
    };

    struct State {
        int tokens = 0;
        Instant refilledAt{};
        int failures = 0;
        std::optional<Instant> cooldownEnds;

        // Credits the whole refill intervals since `refilledAt`; a partial interval keeps
        // counting from where it began, and time spent full earns nothing.
        void refill(Instant now, const Limits& limits);

        friend bool operator==(const State&, const State&) = default;
    };

    // Starts full, refilled now, with no failures and no cool-down.
    PairingThrottle() : PairingThrottle(Limits{}) {}
    explicit PairingThrottle(Limits limits, std::function<Instant()> now = [] { return Clock::now(); });

    // Consumes one token if one is available (after crediting the refill).
    bool takeToken();
    // Whether no cool-down is running; true at exactly its end instant.
    bool allowsAttempt() const;
    // A success clears the failures and the cool-down; a failure starts the next cool-down.
    void record(bool succeeded);

    const Limits& limits() const { return limits_; }
    State state() const;

private:
    Limits limits_;
    std::function<Instant()> now_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace velto::host
