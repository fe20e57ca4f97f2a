/*
 * Exercises the limits placed on pairing: how many half-open sessions an address and the whole
 * host may have, who holds the single pairing slot, how often attempts may be made, and which
 * signed offers a device has already used. The throttle tests move a manual clock or pass instants
 * in, so nothing waits for real time. Most tests are one sequence in which each call depends on
 * the state left by the calls before it, so their lines cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VeltoHost/Pairing/PairingSlots.h"
#include "VeltoHost/Pairing/PairingThrottle.h"
#include "VeltoHost/Pairing/PreAuthSources.h"
#include "VeltoHost/Pairing/SpentOffers.h"

using namespace velto;
using namespace velto::host;
using namespace std::chrono_literals;

TEST(PreAuthSources, PerAddressLimitUntilConnected) {
    PreAuthSources sources;
    const auto a1 = UUID::random(), a2 = UUID::random(), a3 = UUID::random(), b1 = UUID::random();
    // The last of these, cloud, stays empty: a session without an address is not counted, which is
    // why five in a row are admitted below.
    const std::optional<std::string> addressA = "192.0.2.7", addressB = "2001:db8::1", cloud;

    EXPECT_TRUE(sources.acquire(a1, addressA));
    EXPECT_TRUE(sources.acquire(a2, addressA));
    EXPECT_FALSE(sources.acquire(a3, addressA)) << "a third half-open session from one address";
    EXPECT_TRUE(sources.acquire(b1, addressB)) << "addresses never limit each other";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sources.acquire(UUID::random(), cloud));
    EXPECT_EQ(sources.count(*addressA), 2u);

    sources.release(a1);  // a1 arrived at the connected state
    EXPECT_TRUE(sources.acquire(a3, addressA));
    sources.release(UUID::random());
    // The second release of a1 must not free a place that a3 now occupies; the count of 2 below is
    // a2 and a3.
    sources.release(a1);
    EXPECT_EQ(sources.count(*addressA), 2u) << "releasing an unknown or released session changes nothing";
    EXPECT_FALSE(sources.acquire(a3, addressA)) << "a session's own entry counts against its address";
    EXPECT_EQ(sources.count(*addressA), 2u);
    // With a2 gone, a3's own entry is the only one left. Acquiring again passes because 1 is below
    // the limit of 2, and the count stays at 1.
    sources.release(a2);
    EXPECT_TRUE(sources.acquire(a3, addressA)) << "its entry is replaced, not added";
    EXPECT_EQ(sources.count(*addressA), 1u);
}

// Each address counts alone, IPv6 ones too: on a home network every device shares one /64, so
// a neighbour's connections never count against the owner's address.
TEST(PreAuthSources, EachAddressCountsByItself) {
    // Each pair is a host and the key it is counted under. Different spellings of one address must
    // meet in one key, or a client could gain places by changing the spelling. A scope such as
    // %eth0 is kept, and text that is no address is its own key.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
        {"2001:DB8:1:2:0::1", "2001:db8:1:2::1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::1", "::1"},
        {"not an address", "not an address"},
    };
    for (const auto& [host, key] : cases) EXPECT_EQ(PreAuthSources::addressKey(host), key) << host;

    // The first limit, 2 per address, is the one tested here; the second is far above the four
    // sessions held at most.
    PreAuthSources sources(2, 100);
    const auto a = PreAuthSources::addressKey("2001:db8:1:2::a");
    EXPECT_TRUE(sources.acquire(UUID::random(), a));
    EXPECT_TRUE(sources.acquire(UUID::random(), a));
    EXPECT_FALSE(sources.acquire(UUID::random(), a));
    EXPECT_TRUE(sources.acquire(UUID::random(), PreAuthSources::addressKey("2001:db8:1:2::b"))) << "same /64";
    // A paired device that took a stranger's place counts against its address all the same.
    const auto owner = UUID::random();
    // record() enters the session without asking the limit, so the count reaches 3 where acquire()
    // stops at 2.
    sources.record(owner, a);
    EXPECT_EQ(sources.count(a), 3u);
    sources.release(owner);
    EXPECT_EQ(sources.count(a), 2u);
}

// Strangers on the local network never hold every session: past three half-open sessions in
// all, only an address holding none gets in, and only for a paired device.
TEST(PreAuthSources, TheLastSlotIsKeptForAPairedDevice) {
    using Grant = PreAuthSources::Grant;
    // The default limits apply: two sessions per address and three in all before only a paired
    // device may enter.
    PreAuthSources sources;
    const std::optional<std::string> a = "192.0.2.1", b = "192.0.2.2", owner = "192.0.2.9", cloud;
    const auto b1 = UUID::random();
    struct Step {
        std::optional<std::string> source;
        Grant expected;
        const char* why;
    };
    const std::vector<Step> steps{
        {a, Grant::admitted, "first from a"},
        {a, Grant::admitted, "second from a"},
        {b, Grant::admitted, "third in all"},
        {b, Grant::refused, "b already waits on one"},
        {a, Grant::refused, "a is at its own limit"},
        {owner, Grant::pairedOnly, "an address holding none"},
        {cloud, Grant::admitted, "cloud channels are never counted"},
    };
    for (const auto& step : steps) {
        // The one admitted session from b gets a known id so that it can be released after the
        // loop; the others are never named again.
        auto id = step.source == b && step.expected == Grant::admitted ? b1 : UUID::random();
        EXPECT_EQ(sources.grant(id, step.source), step.expected) << step.why;
    }
    // The refused steps left no entry, but the pairedOnly one did: two from a and one from owner
    // remain. That makes three, so b, now holding none, is offered the paired-only place again.
    sources.release(b1);
    EXPECT_EQ(sources.grant(UUID::random(), b), Grant::pairedOnly) << "three still wait, b now holds none";
}

TEST(PairingSlots, OneHolderAtATime) {
    PairingSlots slots;
    const auto a = UUID::random(), b = UUID::random();
    EXPECT_FALSE(slots.isHeldByOther(a));
    EXPECT_TRUE(slots.acquire(a));
    EXPECT_FALSE(slots.isHeldByOther(a)) << "a session is not 'other' to itself";
    EXPECT_TRUE(slots.isHeldByOther(b));
    EXPECT_FALSE(slots.acquire(b));
    EXPECT_TRUE(slots.acquire(a)) << "the holder acquires again";
    slots.release(b);
    EXPECT_TRUE(slots.isHeldByOther(b)) << "a non-holder's release changes nothing";
    slots.release(a);
    // Releasing twice is harmless and leaves the slot free for b.
    slots.release(a);
    EXPECT_FALSE(slots.isHeldByOther(b));
    EXPECT_TRUE(slots.acquire(b));
}

namespace {

// Shared by the throttle tests. The clock is declared before the throttle because members are
// built in that order and the throttle's lambda reads the clock.
struct ThrottleFixture : ::testing::Test {
    ManualBootClock clock{BootClock::time_point(1000s)};
    PairingThrottle throttle{PairingThrottle::Limits{}, [this] { return clock.now(); }};
    // Turns an offset into an instant, counted from the same 1000 s at which the clock starts; the
    // two values must stay equal.
    BootClock::time_point at(std::chrono::nanoseconds offset) const { return BootClock::time_point(1000s) + offset; }
};

}  // namespace

TEST_F(ThrottleFixture, TokenBucketRefillsByWholeIntervals) {
    // (advance the clock by, then takeToken(): expected result, tokens and refilledAt after).
    struct Step {
        std::chrono::milliseconds advance;
        bool taken;
        int tokensAfter;
        std::chrono::milliseconds refilledAtAfter;  // offset from the start
    };
    // Capacity is 4 and one token returns per 15 s. The refusal comes at 13 s; at 15 s one token
    // is credited and taken at once. At 44 s, 29 s have passed since the last refill: one interval
    // is credited and refilledAt moves to 30 s, not 44 s, so 14 s carry over and the next token is
    // ready at 45 s.
    const Step steps[] = {
        {0ms, true, 3, 0ms},          // a full bucket moves refilledAt to the present
        {1000ms, true, 2, 0ms},
        {1000ms, true, 1, 0ms},
        {1000ms, true, 0, 0ms},
        {10000ms, false, 0, 0ms},     // a fifth within 15 s of the first is refused
        {2000ms, true, 0, 15000ms},   // 15 s after the first: one more passes
        {29000ms, true, 0, 30000ms},  // 29 s since refilledAt credits one and keeps the remainder
        {1000ms, true, 0, 45000ms},   // the carried 14 s and 1 s more complete another interval
    };
    int index = 0;
    for (const auto& step : steps) {
        clock.advance(step.advance);
        EXPECT_EQ(throttle.takeToken(), step.taken) << "step " << index;
        auto state = throttle.state();
        EXPECT_EQ(state.tokens, step.tokensAfter) << "step " << index;
        EXPECT_EQ(state.refilledAt, at(step.refilledAtAfter)) << "step " << index;
        ++index;
    }
}

TEST(PairingThrottleState, RefillCases) {
    const PairingThrottle::Limits limits;
    const auto t0 = BootClock::time_point(100s);
    struct Row {
        const char* name;
        int tokens;
        std::chrono::milliseconds elapsed;
        int tokensAfter;
        std::chrono::milliseconds refilledAfter;
    };
    // The remainder is kept only below capacity. From 2 tokens, 31 s earn two and fill the bucket,
    // so refilledAt moves to 31 s and not 30 s; a full bucket cannot save up time. An instant
    // before refilledAt must neither take tokens nor move it backwards.
    const Row rows[] = {
        {"full bucket earns nothing while idle", 4, 3600000ms, 4, 3600000ms},
        {"partial interval keeps counting", 1, 14999ms, 1, 0ms},
        {"two left, 29 s: one credited, moved by 15 s", 2, 29000ms, 3, 15000ms},
        {"reaching capacity moves to the present", 2, 31000ms, 4, 31000ms},
        {"an instant before refilledAt earns nothing", 1, -20000ms, 1, 0ms},
    };
    for (const auto& row : rows) {
        PairingThrottle::State state{row.tokens, t0, 0, std::nullopt};
        state.refill(t0 + row.elapsed, limits);
        EXPECT_EQ(state.tokens, row.tokensAfter) << row.name;
        EXPECT_EQ(state.refilledAt, t0 + row.refilledAfter) << row.name;
    }
}

TEST_F(ThrottleFixture, CooldownDoublesToItsCeilingAndASuccessResetsIt) {
    EXPECT_TRUE(throttle.allowsAttempt()) << "no cool-down before any failure";
    // Each failure doubles the wait from 5 s; the fifth would be 80 s and is held at 60 s.
    const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 60s, 60s};
    for (auto cooldown : expected) {
        throttle.record(false);
        // Stops one millisecond short, then steps onto the end itself, to pin down that the end
        // instant already allows an attempt. Each round ends there, so the next failure starts a
        // new wait.
        clock.advance(cooldown - 1ms);
        EXPECT_FALSE(throttle.allowsAttempt()) << cooldown.count();
        clock.advance(1ms);
        EXPECT_TRUE(throttle.allowsAttempt()) << "true at exactly the end instant, " << cooldown.count();
    }
    throttle.record(true);
    EXPECT_EQ(throttle.state().failures, 0);
    EXPECT_EQ(throttle.state().cooldownEnds, std::nullopt);
    throttle.record(false);
    EXPECT_EQ(throttle.state().cooldownEnds, clock.now() + 5s) << "a success resets the next failure to 5 s";
}

// Doubling 5 s ninety-nine times would overflow a 64-bit duration, so the ceiling has to apply
// before the arithmetic gets that far, while the failure count itself goes on to 100.
TEST_F(ThrottleFixture, ManyFailuresStayAtTheCeilingWithoutOverflow) {
    for (int i = 0; i < 100; ++i) throttle.record(false);
    EXPECT_EQ(throttle.state().failures, 100);
    EXPECT_EQ(throttle.state().cooldownEnds, clock.now() + 60s);
    EXPECT_EQ(throttle.state().tokens, 4) << "failures never refill or take tokens";
}

// A signed offer proves a pairing once: a copy is spent, whatever its signature's encoding (a
// copier may re-encode it), for its own device only; the oldest of a device are forgotten first.
TEST(SpentOffers, AnOfferIsSpentOncePerDevice) {
    // Three offers are remembered per device, and two devices in all.
    SpentOffers spent(3, 2);
    const auto owner = *DeviceID::make(std::string(DeviceID::length, 'a'));
    const auto other = *DeviceID::make(std::string(DeviceID::length, 'b'));
    // Only the number in the description and the signature vary between offers; the other
    // arguments are constant, so a difference in outcome comes from one of those two.
    auto offer = [](int n, Bytes signature = {1, 2, 3}) {
        return SignedSDP("v=0\r\no=- " + std::to_string(n) + " 2 IN IP4 127.0.0.1\r\n", "AB:CD", Bytes(65, 4), std::move(signature));
    };
    EXPECT_TRUE(spent.spend(owner, offer(1)));
    EXPECT_FALSE(spent.spend(owner, offer(1)));
    EXPECT_FALSE(spent.spend(owner, offer(1, {9, 9}))) << "another signature over the same description";
    EXPECT_TRUE(spent.spend(other, offer(1))) << "another device's";
    EXPECT_TRUE(spent.spend(owner, offer(2)));
    EXPECT_TRUE(spent.spend(owner, offer(3)));
    EXPECT_TRUE(spent.isSpent(owner, offer(1)));
    // The fourth offer exceeds the bound of three and pushes out offer 1, leaving 2, 3 and 4.
    EXPECT_TRUE(spent.spend(owner, offer(4)));
    EXPECT_FALSE(spent.isSpent(owner, offer(1))) << "past the bound the oldest is forgotten";
    EXPECT_TRUE(spent.isSpent(owner, offer(2)));
    const auto third = *DeviceID::make(std::string(DeviceID::length, 'c'));
    // A third device exceeds the bound of two. The owner spent offer 4 after the other device's
    // only offer, so the other device is the one that goes.
    EXPECT_TRUE(spent.spend(third, offer(1)));
    EXPECT_TRUE(spent.isSpent(owner, offer(4))) << "the device used last is kept";
    EXPECT_FALSE(spent.isSpent(other, offer(1))) << "the device used longest ago is forgotten";
}
