// The stay-reachable policy as one table of steps over a fake power source and assertion
// backend: what it holds, observes and reports after each step.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "VeltoHost/App/HostReachabilityPolicy.h"

namespace velto::host {
namespace {

// Stands in for the system's assertions: `held` lists the ids handed out and not yet released, so
// its size is what the policy really holds, whatever the policy says about itself. The two refuse
// flags can be switched in the middle of a test, and attempts are counted before a refusal is
// decided.
class FakeAssertions final : public ReachabilityPowerBackend {
public:
    std::optional<std::uint32_t> createAssertion() override {
        ++creates;
        // A refusal uses up no id and leaves `held` as it was; ids start at 1.
        if (refusesCreate) return std::nullopt;
        held.push_back(++next);
        return next;
    }
    bool releaseAssertion(std::uint32_t id) override {
        ++releases;
        // The id stays in `held` after a refused release, which is how a row can expect one held
        // assertion although the policy is disabled.
        if (refusesRelease) return false;
        std::erase(held, id);
        return true;
    }
    bool refusesCreate = false;
    bool refusesRelease = false;
    int creates = 0;
    int releases = 0;
    std::uint32_t next = 0;
    std::vector<std::uint32_t> held;
};

// The power source: on AC or not; its reports arrive through the policy's context.
struct FakePowerSource {
    bool onAC = false;
    bool observable = true;
    int observers = 0;
    // Set while an observer exists and null otherwise, so it must be tested before it is called.
    std::function<void()> report;

    // Its lifetime is the observation: creating it counts one observer, destroying it takes that
    // back and drops the callback, so later changes reach nobody. It keeps a reference, so the
    // power source has to outlive it.
    class Notification final : public PowerSourceNotification {
    public:
        explicit Notification(FakePowerSource& source) : source_(source) { ++source_.observers; }
        ~Notification() override {
            --source_.observers;
            source_.report = nullptr;
        }

    private:
        FakePowerSource& source_;
    };
};

enum class Step { enable, disable, plugIn, unplug, refuseCreate, refuseRelease, allowRelease, noPowerSource };

// Compared field by field after the last step. `{false, true, true, false, 1}` reads: disabled,
// still holding, still observing, observation not unavailable, one assertion in the backend.
struct Expected {
    bool enabled;
    bool holding;
    bool observing;
    bool unavailable;
    int heldCount;
};

struct Case {
    // Becomes the end of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    bool startOnAC;
    std::vector<Step> steps;
    Expected expected;
};

class ReachabilityTest : public ::testing::TestWithParam<Case> {
protected:
    void run(Step step) {
        switch (step) {
        case Step::enable: policy->setEnabled(true, true); break;
        case Step::disable: policy->setEnabled(false, true); break;
        case Step::plugIn: change(true); break;
        case Step::unplug: change(false); break;
        case Step::refuseCreate: backend->refusesCreate = true; break;
        case Step::refuseRelease: backend->refusesRelease = true; break;
        case Step::allowRelease: backend->refusesRelease = false; break;
        case Step::noPowerSource: power.observable = false; break;
        }
        // Runs what the step left ready without blocking. A context that runs out of work is
        // stopped, and without the restart the poll after the next step would run nothing.
        context.poll();
        context.restart();
    }
    void change(bool onAC) {
        // The new value is stored before the report goes out, because the policy reads it back
        // through its own callback. With no observer the value changes silently.
        power.onAC = onAC;
        if (power.report) power.report();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the policy before the
    // power source and context it refers to.
    boost::asio::io_context context;
    FakePowerSource power;
    std::shared_ptr<FakeAssertions> backend = std::make_shared<FakeAssertions>();
    std::shared_ptr<HostReachabilityPolicy> policy = HostReachabilityPolicy::make(
        context.get_executor(), backend, [this] { return power.onAC; },
        [this](std::function<void()> changed) -> std::unique_ptr<PowerSourceNotification> {
            // Returning null tells the policy that power changes cannot be observed; no callback
            // is kept then.
            if (!power.observable) return nullptr;
            power.report = std::move(changed);
            return std::make_unique<FakePowerSource::Notification>(power);
        });
};

TEST_P(ReachabilityTest, StateAfterSteps) {
    const auto& c = GetParam();
    // The policy already exists here but reads the power state through a callback, so the start
    // value counts from the first step on.
    power.onAC = c.startOnAC;
    for (auto step : c.steps) run(step);
    EXPECT_EQ(policy->enabled(), c.expected.enabled);
    EXPECT_EQ(policy->isHoldingAssertion(), c.expected.holding);
    EXPECT_EQ(policy->isObserving(), c.expected.observing);
    // Checks the policy's answer against the notification objects that are really alive.
    EXPECT_EQ(power.observers, c.expected.observing ? 1 : 0) << "one observer at most";
    EXPECT_EQ(policy->observationUnavailable(), c.expected.unavailable);
    EXPECT_EQ(static_cast<int>(backend->held.size()), c.expected.heldCount);
    EXPECT_EQ(policy->assertion().has_value(), c.expected.holding);
}

using S = Step;
// In the retry row, enabling on AC creates id 1 and the refused release leaves it held, so
// observing must go on. Unplugging then reports through the surviving callback, the release
// succeeds and nothing is held, while observing stays true. In the row after it, a second disable
// releases and also ends the observation.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReachabilityTest,
    ::testing::Values(
        Case{"OnBatteryHoldsNothing", false, {S::enable}, {true, false, true, false, 0}},
        Case{"PluggingInHolds", false, {S::enable, S::plugIn}, {true, true, true, false, 1}},
        Case{"UnpluggingReleases", false, {S::enable, S::plugIn, S::unplug}, {true, false, true, false, 0}},
        Case{"OnACHoldsAtOnce", true, {S::enable}, {true, true, true, false, 1}},
        Case{"EnablingTwiceHoldsOne", true, {S::enable, S::enable}, {true, true, true, false, 1}},
        Case{"DisablingOnACReleasesAndStopsObserving", true, {S::enable, S::disable}, {false, false, false, false, 0}},
        Case{"NoPowerSourceIsUnavailable", true, {S::noPowerSource, S::enable}, {false, false, false, true, 0}},
        Case{"DisablingClearsUnavailable", true, {S::noPowerSource, S::enable, S::disable}, {false, false, false, false, 0}},
        Case{"RefusedCreationHoldsNothing", true, {S::refuseCreate, S::enable}, {true, false, true, false, 0}},
        Case{"FailedReleaseKeepsHoldingAndObserving", true, {S::enable, S::refuseRelease, S::disable},
             {false, true, true, false, 1}},
        Case{"FailedReleaseIsRetriedAtThePowerChange", true,
             {S::enable, S::refuseRelease, S::disable, S::allowRelease, S::unplug}, {false, false, true, false, 0}},
        Case{"ReleasedAfterAFailureTheNextCallStopsObserving", true,
             {S::enable, S::refuseRelease, S::disable, S::allowRelease, S::disable}, {false, false, false, false, 0}},
        Case{"DisabledIgnoresThePowerSource", false, {S::plugIn}, {false, false, false, false, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReachabilityPolicyTest, ObserversHearOnlyOfChanges) {
    boost::asio::io_context context;
    auto backend = std::make_shared<FakeAssertions>();
    bool onAC = true;
    auto policy = HostReachabilityPolicy::make(
        context.get_executor(), backend, [&] { return onAC; },
        [](std::function<void()>) -> std::unique_ptr<PowerSourceNotification> {
            // A bare notification is enough to count as observing. The callback is dropped, so no
            // power report ever arrives and reevaluate is called by hand below.
            return std::make_unique<PowerSourceNotification>();
        });
    int notified = 0;
    policy->addObserver([&] { ++notified; });
    policy->setEnabled(true, true);
    // The number of calls for one enabling is left open; it must be at least one, and may not grow
    // afterwards. The context is never run here, so observers have to be told within the call
    // itself.
    int afterEnable = notified;
    EXPECT_GT(afterEnable, 0);
    policy->setEnabled(true, true);
    policy->reevaluate();
    EXPECT_EQ(notified, afterEnable) << "nothing changed";
}

}  // namespace
}  // namespace velto::host
