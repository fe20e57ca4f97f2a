/*
 * Drives LogindSystemEventSource with signals from a login manager double on a private bus and
 * checks which events reach the handler. Received collects events and completions under a mutex,
 * and tests wait on it because delivery is asynchronous. The completions matter beyond
 * bookkeeping: while a test keeps them, the inhibitor that delays sleep stays in place. Inhibitors
 * are counted at the double, so the tests see what the manager sees and not just what the source
 * claims.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "VeltoHost/Platform/Login/LogindSystemEventSource.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using velto::testing::Login1Double;
using velto::testing::PrivateDBus;

// What a handler received, waited for from the test thread.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<HostSystemEvent> events;
    // Kept alive on purpose, to stand for handlers that have not finished their work.
    std::vector<SystemEventCompletion> completions;

    HostSystemEventSource::Handler handler() {
        return [this](HostSystemEvent event, SystemEventCompletion completion) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            completions.push_back(std::move(completion));
            arrived.notify_all();
        };
    }
    // Returns a copy of everything received so far, which may be more than count. On a timeout it
    // records a failure and returns what there is.
    std::vector<HostSystemEvent> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, 20s, [&] { return events.size() >= count; }));
        return events;
    }
    std::vector<HostSystemEvent> now() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Destroying the completions is what reports the handlers as done; nothing is called on them.
    void releaseCompletions() {
        std::lock_guard lock(mutex);
        completions.clear();
    }
};

class SystemEventSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        bus = PrivateDBus::start(&whyNot);
        if (!bus) GTEST_SKIP() << whyNot;
        login = std::make_unique<Login1Double>(bus->address(), Login1Double::Options{});
        source = std::make_unique<LogindSystemEventSource>(DBusBus::at(bus->address(), DBusBus::Kind::system));
    }
    void TearDown() override { source.reset(); }

    // Counted by the double, so it can differ from holdsSleepDelay(), which is the source's own
    // view.
    std::size_t sleepDelays() const { return login->inhibitorCount("sleep", "delay"); }

    std::unique_ptr<PrivateDBus> bus;
    std::unique_ptr<Login1Double> login;
    std::unique_ptr<LogindSystemEventSource> source;
};

TEST_F(SystemEventSourceTest, SleepWaitsForTheHandlersAndWakeTakesTheDelayAgain) {
    Received received;
    source->start(received.handler());
    // The delay may not be registered yet when start() returns, so the count is waited for.
    ASSERT_TRUE(login->waitUntil([&] { return sleepDelays() == 1; }));
    EXPECT_TRUE(source->holdsSleepDelay());

    login->emitPrepareForSleep(true);
    EXPECT_EQ(received.waitFor(1), std::vector<HostSystemEvent>{HostSystemEvent::willSleep});
    // The manager still counts one inhibitor while the source no longer holds it: it now lasts as
    // long as the completions do. Once they are released the count falls to 0, and waking brings
    // it back to 1.
    EXPECT_EQ(sleepDelays(), 1u) << "held while the handlers still run";
    EXPECT_FALSE(source->holdsSleepDelay());
    received.releaseCompletions();
    EXPECT_TRUE(login->waitUntil([&] { return sleepDelays() == 0; })) << "given back once they ran";

    login->emitPrepareForSleep(false);
    EXPECT_EQ(received.waitFor(2)[1], HostSystemEvent::didWake);
    EXPECT_TRUE(login->waitUntil([&] { return sleepDelays() == 1; }));
}

TEST_F(SystemEventSourceTest, LockSignalsAndLockedHintGiveOneEventPerChange) {
    Received received;
    source->start(received.handler());
    login->emitLock();
    login->setLockedHint(true);  // the same lock, seen twice
    login->emitUnlock();
    login->setLockedHint(false);
    login->setLockedHint(true);
    // Five changes give three events: Lock reports locked and the hint adds nothing, Unlock
    // reports unlocked and the hint adds nothing, and the last hint reports locked by itself,
    // without a signal.
    auto events = received.waitFor(3);
    EXPECT_EQ(events, (std::vector<HostSystemEvent>{HostSystemEvent::screenLocked, HostSystemEvent::screenUnlocked,
                                                     HostSystemEvent::screenLocked}));
}

TEST_F(SystemEventSourceTest, SignalsFromAnyoneButTheLoginManagerAreIgnored) {
    Received received;
    source->start(received.handler());
    GDBusConnection* spoofer = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(spoofer, nullptr);
    // Path, interface and member match the genuine signal, so the sender is the only thing that
    // can tell them apart.
    g_dbus_connection_emit_signal(spoofer, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
    // Sent out before the genuine lock signal, so a spoofed sleep that got through would be
    // expected ahead of screenLocked and break the comparison.
    g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
    login->emitLock();
    EXPECT_EQ(received.waitFor(1), std::vector<HostSystemEvent>{HostSystemEvent::screenLocked});
    EXPECT_EQ(received.now(), std::vector<HostSystemEvent>{HostSystemEvent::screenLocked});
    g_object_unref(spoofer);
}

TEST_F(SystemEventSourceTest, ASecondStartReplacesTheFirstAndStopEndsDelivery) {
    Received first, second;
    source->start(first.handler());
    source->start(second.handler());
    ASSERT_TRUE(login->waitUntil([&] { return sleepDelays() == 1; })) << "one delay inhibitor, not two";
    login->emitLock();
    EXPECT_EQ(second.waitFor(1), std::vector<HostSystemEvent>{HostSystemEvent::screenLocked});
    EXPECT_TRUE(first.now().empty());

    source->stop();
    // A repeated stop must be harmless.
    source->stop();
    EXPECT_TRUE(login->waitUntil([&] { return sleepDelays() == 0; }));
    login->emitUnlock();
    login->emitPrepareForSleep(true);
    // A fresh observer on the same bus sees the signals, so the stopped source had its chance.
    Received witness;
    LogindSystemEventSource other(DBusBus::at(bus->address(), DBusBus::Kind::system));
    other.start(witness.handler());
    login->emitPrepareForSleep(false);
    witness.waitFor(1);
    // The one event is the lock from before the stop; the unlock, sleep and wake signals after it
    // added nothing.
    EXPECT_EQ(second.now().size(), 1u);
}

}  // namespace
}  // namespace velto::host
