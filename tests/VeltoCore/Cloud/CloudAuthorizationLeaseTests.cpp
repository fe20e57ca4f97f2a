#include <gtest/gtest.h>

#include "VeltoCore/Cloud/CloudAuthorizationClock.h"
#include "VeltoCore/Cloud/CloudAuthorizationLease.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using State = CloudAuthorizationLease::State;

const SystemTime now = SystemTime(1'900'000'000s);

CloudAuthorizationResponse answer(bool authorized, std::chrono::nanoseconds expiresIn) {
    return {authorized, now + std::chrono::duration_cast<SystemTime::duration>(expiresIn), 60};
}

template <class D>
SystemTime after(D age) {
    return now + std::chrono::duration_cast<SystemTime::duration>(age);
}

TEST(CloudAuthorizationLease, RecordingAcceptsOnlyAnAuthorizedAnswerStillAdmissible) {
    struct Case {
        const char* name;
        bool authorized;
        std::chrono::nanoseconds expiresIn;
        State state;
    };
    const Case cases[] = {
        {"authorized, admissible a second longer", true, 1s, State::active},
        {"authorized, admission ends now", true, 0s, State::denied},
        {"authorized, admission over", true, -1s, State::denied},
        {"refused though admissible", false, 1h, State::denied},
    };
    for (const auto& c : cases) {
        CloudAuthorizationLease lease;
        EXPECT_EQ(lease.state(now), State::fresh);
        EXPECT_TRUE(lease.shouldRevalidate(now));
        lease.record(answer(c.authorized, c.expiresIn), now);
        EXPECT_EQ(lease.state(now), c.state) << c.name;
        EXPECT_EQ(lease.lastSuccessfulCheck().has_value(), c.state == State::active) << c.name;
    }
}

TEST(CloudAuthorizationLease, ADenialIsFinal) {
    CloudAuthorizationLease lease;
    lease.record(answer(true, 1h), now);
    lease.record(answer(false, 1h), after(10s));
    lease.record(answer(true, 1h), after(20s));
    EXPECT_EQ(lease.state(after(20s)), State::denied);
    EXPECT_EQ(lease.lastSuccessfulCheck(), now);
    EXPECT_FALSE(lease.shouldRevalidate(after(1h)));

    CloudAuthorizationLease denied;
    denied.deny();
    denied.record(answer(true, 1h), now);
    EXPECT_EQ(denied.state(now), State::denied);
    EXPECT_FALSE(denied.lastSuccessfulCheck());
}

TEST(CloudAuthorizationLease, AgeDecidesStateAndRevalidation) {
    CloudAuthorizationLease lease;
    lease.record(answer(true, 1h), now);
    struct Case {
        std::chrono::nanoseconds age;
        State state;
        bool revalidate;
    };
    const Case cases[] = {
        {-1min, State::active, false},    {0s, State::active, false},        {59'900ms, State::active, false},
        {60s, State::active, true},       {299'900ms, State::active, true},  {300s, State::warning, true},
        {1'799'900ms, State::warning, true}, {1800s, State::expired, true}, {1h, State::expired, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lease.state(after(c.age)), c.state) << c.age.count();
        EXPECT_EQ(lease.shouldRevalidate(after(c.age)), c.revalidate) << c.age.count();
    }
    // A later accepted answer starts the age again.
    lease.record(answer(true, 2h), after(1000s));
    EXPECT_EQ(lease.state(after(1200s)), State::active);
}

TEST(CloudAuthorizationLease, EqualOnlyWhenCheckAndDenialAgree) {
    CloudAuthorizationLease a, b;
    EXPECT_EQ(a, b);
    a.record(answer(true, 1h), now);
    EXPECT_NE(a, b);
    b.record(answer(true, 1h), now);
    EXPECT_EQ(a, b);
    b.deny();
    EXPECT_NE(a, b);
}

TEST(CloudAuthorizationClock, DatesFollowTheBootClockFromTheAnchor) {
    const CloudAuthorizationClock clock{now, BootClock::time_point(5000s)};
    EXPECT_EQ(clock.now(BootClock::time_point(5000s)), now);
    EXPECT_EQ(clock.now(BootClock::time_point(5090s) + 500ms), after(90'500ms));
    EXPECT_EQ(clock.now(BootClock::time_point(4990s)), after(-10s));
}

}  // namespace
}  // namespace velto
