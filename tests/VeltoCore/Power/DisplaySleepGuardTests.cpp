/*
 * Exercises DisplaySleepGuard, which counts sessions through tokens and drives a power assertion
 * backend from a worker. A recording backend keeps a log of the calls, and a blocking one shows
 * that bookkeeping goes on while the backend hangs. Since backend calls arrive later than acquire
 * and release return, tests wait for idle or destroy the guard before they judge the log.
 */
#include "VeltoCore/Power/DisplaySleepGuard.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoCore/Power/RecordingPowerAssertionBackend.h"

using namespace velto;
using Kind = RecordingPowerAssertionBackend::Call::Kind;
using Call = RecordingPowerAssertionBackend::Call;

namespace {

constexpr auto deadline = std::chrono::seconds(20);
const std::string reason = "Morrowglint Host session";

// The backend is declared before the guard because the guard's initializer uses it, and members
// are built in declaration order.
struct GuardFixture : ::testing::Test {
    std::shared_ptr<RecordingPowerAssertionBackend> backend = std::make_shared<RecordingPowerAssertionBackend>();
    DisplaySleepGuard guard{backend, reason};

    std::vector<Call> settledCalls() {
        // Reading the log before the worker has drained its work could give a partial list.
        EXPECT_TRUE(guard.waitIdle(deadline));
        return backend->calls();
    }
};

}  // namespace

TEST_F(GuardFixture, FirstAcquireCreatesTheAssertionLaterOnesOnlyNudge) {
    auto first = guard.acquire();
    auto second = guard.acquire();
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(guard.activeSessions(), 2);
    // The recorder numbers activities and assertions from one counter: the first declaration gets
    // 1, the assertion 2 and the second declaration 3. Each declaration is released again, while
    // assertion 2 stays held.
    EXPECT_EQ(settledCalls(), (std::vector<Call>{
                                  {Kind::declareUserActivity, reason, 1},
                                  {Kind::createAssertion, reason, 2},
                                  {Kind::releaseUserActivity, "", 1},
                                  {Kind::declareUserActivity, reason, 3},
                                  {Kind::releaseUserActivity, "", 3},
                              }));
    EXPECT_EQ(guard.assertion(), 2u);

    // One of two sessions ends, so the count drops to 1 and the log keeps its five entries.
    guard.release(first);
    EXPECT_EQ(settledCalls().size(), 5u) << "the assertion stays while a session streams";
    guard.release(second);
    guard.release(second);
    auto calls = settledCalls();
    ASSERT_EQ(calls.size(), 6u) << "a second release of the same token does nothing";
    EXPECT_EQ(calls.back(), (Call{Kind::releaseAssertion, "", 2}));
    EXPECT_EQ(guard.assertion(), std::nullopt);
    EXPECT_EQ(guard.activeSessions(), 0);
}

TEST_F(GuardFixture, ReleaseAllReleasesOnceAndVoidsOldTokens) {
    auto first = guard.acquire();
    auto second = guard.acquire();
    guard.releaseAll();
    // These tokens were voided by releaseAll, so releasing them must neither push the count below
    // zero nor release the assertion again.
    guard.release(first);
    guard.release(second);
    auto calls = settledCalls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Kind::releaseAssertion; }),
              1);
    EXPECT_TRUE(backend->heldAssertions().empty());
    EXPECT_EQ(guard.activeSessions(), 0);
    EXPECT_EQ(guard.acquire().id, 3u) << "ids are never reused";
}

TEST_F(GuardFixture, RefusedAssertionStillGivesATokenAndTheNextAcquireAsksAgain) {
    backend->setRefusesAssertions(true);
    backend->setRefusesUserActivity(true);
    auto first = guard.acquire();
    EXPECT_EQ(first.id, 1u);
    // The worker has to meet the refusal before the switches are turned back; otherwise the first
    // request could be granted and no second one would be needed.
    ASSERT_TRUE(guard.waitIdle(deadline));
    EXPECT_EQ(guard.assertion(), std::nullopt);

    backend->setRefusesAssertions(false);
    backend->setRefusesUserActivity(false);
    guard.acquire();
    auto calls = settledCalls();
    auto creates = std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Kind::createAssertion; });
    // One refused request and one granted one.
    EXPECT_EQ(creates, 2);
    EXPECT_TRUE(guard.assertion().has_value());
    // A refused declaration is never released.
    EXPECT_EQ(calls[0], (Call{Kind::declareUserActivity, reason, 0}));
    // Identifier 0 is how the recorder logs a refused call.
    EXPECT_EQ(calls[1], (Call{Kind::createAssertion, reason, 0}));
    EXPECT_EQ(calls[2].kind, Kind::declareUserActivity);
}

namespace {

// A backend whose assertion calls wait until the test lets them go, as a hung bus would.
class BlockingBackend final : public PowerAssertionBackend {
public:
    std::promise<void> gate;
    // A shared future can be waited on repeatedly, and once the gate is open later waits return at
    // once. It is declared after gate because it is made from it.
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> created{0};

    std::optional<std::uint32_t> createAssertion(std::string_view) override {
        opened.wait();
        return static_cast<std::uint32_t>(++created);
    }
    void releaseAssertion(std::uint32_t) override {}
    // Refuses at once, which leaves createAssertion as the one call that can hold the worker up.
    std::optional<std::uint32_t> declareUserActivity(std::string_view) override { return std::nullopt; }
    void releaseUserActivity(std::uint32_t) override {}
};

}  // namespace

TEST(DisplaySleepGuard, BookkeepingNeverWaitsForTheBackend) {
    auto backend = std::make_shared<BlockingBackend>();
    DisplaySleepGuard guard(backend, reason);
    auto first = guard.acquire();
    // The worker is stuck in the backend; tokens are still handed out and taken back at once.
    auto second = guard.acquire();
    guard.release(first);
    EXPECT_EQ(guard.activeSessions(), 1);
    EXPECT_EQ(second.id, 2u);
    // A zero timeout only probes: work is still pending behind the closed gate.
    EXPECT_FALSE(guard.waitIdle(std::chrono::milliseconds(0)));
    // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line.
    // Returning earlier would leave the worker waiting on a closed gate.
    backend->gate.set_value();
    ASSERT_TRUE(guard.waitIdle(deadline));
    EXPECT_EQ(backend->created.load(), 1);
}

TEST(DisplaySleepGuard, ConcurrentSessionsNeverHoldTwoAssertionsOrReleaseOneTwice) {
    auto backend = std::make_shared<RecordingPowerAssertionBackend>();
    {
        // The inner scope destroys the guard before the log is read, so calls made during its
        // destruction are included.
        DisplaySleepGuard guard(backend, reason);
        std::vector<std::thread> sessions;
        for (int t = 0; t < 8; ++t) {
            sessions.emplace_back([&guard] {
                // Eight threads do 200 rounds each, 1600 pairs in all, and the count keeps moving
                // between zero and a few sessions.
                for (int i = 0; i < 200; ++i) guard.release(guard.acquire());
            });
        }
        for (auto& session : sessions) session.join();
        ASSERT_TRUE(guard.waitIdle(deadline));
        EXPECT_EQ(guard.activeSessions(), 0);
    }
    // Replays the log with at most one held identifier: a create needs it empty, a release needs
    // the same identifier and clears it.
    std::optional<std::uint32_t> held;
    for (const auto& call : backend->calls()) {
        if (call.kind == Kind::createAssertion) {
            EXPECT_FALSE(held.has_value()) << "a second assertion while one is held";
            held = call.identifier;
        } else if (call.kind == Kind::releaseAssertion) {
            ASSERT_TRUE(held.has_value()) << "released without holding";
            EXPECT_EQ(call.identifier, *held);
            held.reset();
        }
    }
    EXPECT_FALSE(held.has_value());
    EXPECT_TRUE(backend->heldAssertions().empty());
}

TEST(DisplaySleepGuard, DestructionGivesBackAHeldAssertion) {
    auto backend = std::make_shared<RecordingPowerAssertionBackend>();
    {
        DisplaySleepGuard guard(backend, reason);
        // The token is dropped without a release, so the session is still active when the guard
        // goes away. No wait follows, so the destructor must have finished the release before it
        // returns.
        guard.acquire();
    }
    EXPECT_TRUE(backend->heldAssertions().empty());
    EXPECT_EQ(backend->calls().back().kind, Kind::releaseAssertion);
}
