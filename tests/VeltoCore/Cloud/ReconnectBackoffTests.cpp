/*
 * Checks the delays between reconnect attempts and when their growth starts over. Random values
 * and times are passed in, so each expected delay is exact. Every nextDelay() call counts as an
 * attempt, and only disconnected() after a long enough connection sets that count back to zero.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Cloud/ReconnectBackoff.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

ReconnectBackoff cloudLinkBackoff() { return ReconnectBackoff(1s, 60s, 0.2, 30s); }

TEST(ReconnectBackoff, DelaysDoubleToTheCapWithJitterAroundThem) {
    struct Case {
        int earlierDelays;
        double random;
        nanoseconds expected;
    };
    // The base is 1 s doubled per earlier delay and capped at 60 s; jitter then scales it by 1 +
    // 0.2 * (2 * random - 1), with random clamped to 0..1. After six delays 64 s becomes 60 s, and
    // random 1.0 gives 72 s, so jitter may exceed the cap.
    const Case cases[] = {
        {0, 0.5, 1s}, {1, 0.5, 2s}, {2, 0.5, 4s}, {5, 0.5, 32s}, {6, 0.5, 60s}, {6, 1.0, 72s}, {6, 0.0, 48s},
        {0, 0.0, 800ms}, {0, 1.0, 1200ms}, {0, 7.0, 1200ms}, {0, -3.0, 800ms}, {0, 0.75, 1100ms}, {40, 0.5, 60s},
    };
    for (const auto& c : cases) {
        auto backoff = cloudLinkBackoff();
        for (int i = 0; i < c.earlierDelays; ++i) backoff.nextDelay(0.5);
        EXPECT_EQ(backoff.nextDelay(c.random), c.expected) << c.earlierDelays << " earlier, random " << c.random;
        EXPECT_EQ(backoff.attempt(), c.earlierDelays + 1);
    }
}

TEST(ReconnectBackoff, GrowthStopsAtTheThirtiethDoublingWhileAttemptsCount) {
    ReconnectBackoff backoff(1ns, 10s, 0.2, 30s);
    nanoseconds last{};
    for (int i = 0; i < 40; ++i) last = backoff.nextDelay(0.5);
    // This is 2^30 ns, about 1.07 s and well below the 10 s cap, so the doubling limit is what
    // stops the growth.
    EXPECT_EQ(last, nanoseconds(1073741824));
    EXPECT_EQ(backoff.attempt(), 40);
}

TEST(ReconnectBackoff, OnlyAStableConnectionStartsTheGrowthAgain) {
    const BootClock::time_point t{100s};
    struct Case {
        std::optional<nanoseconds> connectedFor;  // none: no connection before the loss
        std::int64_t attemptAfter;
    };
    const Case cases[] = {{30s, 0}, {31s, 0}, {29'999ms, 3}, {0s, 3}, {std::nullopt, 3}};
    for (const auto& c : cases) {
        auto backoff = cloudLinkBackoff();
        for (int i = 0; i < 3; ++i) backoff.nextDelay(0.5);
        if (c.connectedFor) backoff.connected(t);
        // Without a connection the loss is placed an hour later, so elapsed time alone must not
        // reset the count. Exactly 30 s connected is enough; 29.999 s is not.
        backoff.disconnected(t + c.connectedFor.value_or(1h));
        EXPECT_EQ(backoff.attempt(), c.attemptAfter);
        // A second loss without a new connection changes nothing.
        backoff.disconnected(t + 2h);
        EXPECT_EQ(backoff.attempt(), c.attemptAfter);
    }
    auto stable = cloudLinkBackoff();
    for (int i = 0; i < 3; ++i) stable.nextDelay(0.5);
    stable.connected(t);
    stable.disconnected(t + 30s);
    EXPECT_EQ(stable.nextDelay(0.5), 1s);
}

}  // namespace
}  // namespace velto
