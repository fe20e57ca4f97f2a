// Stay reachable against UPower and the login manager on a private system bus: the idle
// inhibitor is held exactly while the policy is on and the computer is on mains power.
#include <gtest/gtest.h>

#include "support/EngineLoop.h"
#include "VeltoHost/App/HostReachabilityPolicy.h"
#include "VeltoHost/Platform/Power/IdleSuspendInhibitor.h"
#include "VeltoHost/Platform/UPower/UPowerPowerSource.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"

namespace velto::host {
namespace {

using velto::testing::Login1Double;
using velto::testing::PrivateDBus;
using velto::testing::UPowerDouble;

class StayReachableBusTest : public ::testing::Test {
protected:
    // Runs a step on the main loop and gives back its result. The step goes in as a coroutine
    // parameter, which lives in the coroutine's own frame, so the lambda needs no capture.
    template <class Step>
    auto onMain(Step step) {
        return main.await([](Step s) -> boost::asio::awaitable<decltype(step())> { co_return s(); }(std::move(step)));
    }
    void SetUp() override {
        std::string whyNot;
        system = PrivateDBus::start(&whyNot);
        if (!system) GTEST_SKIP() << whyNot;
        session = PrivateDBus::start(&whyNot);
        if (!session) GTEST_SKIP() << whyNot;
    }
    // Runs after a skipped SetUp too, and then there is no policy to drop.
    void TearDown() override {
        // The policy belongs to the main thread to its end.
        if (policy) {
            onMain([&] {
                policy.reset();
                return true;
            });
        }
    }

    void makePolicy() {
        auto power = std::make_shared<UPowerPowerSource>(DBusBus::at(system->address(), DBusBus::Kind::system));
        auto inhibitor = std::make_shared<IdleSuspendInhibitor>(IdleSuspendInhibitor::Buses{
            DBusBus::at(system->address(), DBusBus::Kind::system), DBusBus::at(session->address(), DBusBus::Kind::session)});
        // The policy sees mains power only through these two callbacks. Both hold the power
        // source, so it lives as long as the policy keeps either of them.
        policy = HostReachabilityPolicy::make(
            main.executor(), inhibitor, [power] { return power->isOnAC(); },
            [power](std::function<void()> changed) { return power->observe(std::move(changed)); });
    }
    std::size_t idleInhibitors(Login1Double& login) { return login.inhibitorCount("idle", "block"); }

    std::unique_ptr<PrivateDBus> system;
    std::unique_ptr<PrivateDBus> session;
    EngineLoop main;
    std::shared_ptr<HostReachabilityPolicy> policy;
};

TEST_F(StayReachableBusTest, HeldExactlyWhileEnabledAndOnMains) {
    // Both services are on the bus before the policy is made: with UPower absent, switching on
    // does not take effect, as the next test shows.
    Login1Double login(system->address(), {});
    UPowerDouble upower(system->address(), /*onBattery=*/true);
    makePolicy();

    onMain([&] {
        policy->setEnabled(true, true);
        return true;
    });
    EXPECT_EQ(idleInhibitors(login), 0u) << "on battery the computer may sleep";

    upower.setOnBattery(false);
    // The change reaches the policy and then the login manager over the bus, so the test waits for
    // it. It must stop here on failure, because front() below needs an entry.
    ASSERT_TRUE(login.waitUntil([&] { return idleInhibitors(login) == 1; })) << "plugged in";
    EXPECT_EQ(login.inhibitors().front(),
              (Login1Double::Inhibitor{"idle", "Morrowglint", "Stay reachable while plugged in", "block"}));
    EXPECT_TRUE(onMain([&] { return policy->isHoldingAssertion(); }));
    EXPECT_EQ(login.inhibitorCount("sleep", "block"), 0u) << "a suspend the user asks for is never blocked";

    upower.setOnBattery(true);
    ASSERT_TRUE(login.waitUntil([&] { return idleInhibitors(login) == 0; })) << "unplugged";

    // Plugging in again shows that the release on battery was not final, and gives switching off
    // an inhibitor to release.
    upower.setOnBattery(false);
    ASSERT_TRUE(login.waitUntil([&] { return idleInhibitors(login) == 1; }));
    onMain([&] {
        policy->setEnabled(false, true);
        return true;
    });
    EXPECT_TRUE(login.waitUntil([&] { return idleInhibitors(login) == 0; })) << "switched off";
    EXPECT_FALSE(onMain([&] { return policy->isObserving(); }));
}

TEST_F(StayReachableBusTest, WithoutUPowerObservationIsUnavailable) {
    Login1Double login(system->address(), {});
    makePolicy();
    // The policy is switched on and questioned in one step on the main thread. With nothing to
    // observe, the request to enable leaves it disabled, so no inhibitor can follow.
    onMain([&] {
        policy->setEnabled(true, true);
        EXPECT_FALSE(policy->enabled());
        EXPECT_TRUE(policy->observationUnavailable());
        return true;
    });
    EXPECT_EQ(idleInhibitors(login), 0u);
}

}  // namespace
}  // namespace velto::host
