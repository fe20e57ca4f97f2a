/*
 * Checks how the host keeps a display awake and reports user activity, with doubles of the login
 * manager and the screen saver on a private bus, and a private X server where X matters. Each test
 * chooses which of these mechanisms exist, builds the backend on them, and then looks at what the
 * doubles or the X server recorded. The tests set or unset DISPLAY for the whole process, so it
 * has to be settled before a backend is created. Releases that work by closing a descriptor are
 * waited for, while screen saver calls are checked at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/Power/LogindPowerAssertionBackend.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"
#include "doubles/PrivateXServer.h"

// Xlib's macros last: they clash with names in the test framework.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace velto::host {
namespace {

using velto::testing::Login1Double;
using velto::testing::PrivateDBus;
using velto::testing::PrivateXServer;
using velto::testing::ScreenSaverDouble;

// Handed to each assertion and expected back word for word in the login manager's record.
const std::string reason = "Morrowglint Host session";

// One private bus stands in for both the system and the session bus. These tests leave the
// shared X display alone; the X side below has a server of its own.
class PowerBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With no display named, the backend cannot use X, so a test sees only what its doubles
        // provide.
        unsetenv("DISPLAY");
        std::string whyNot;
        bus = PrivateDBus::start(&whyNot);
        if (!bus) GTEST_SKIP() << whyNot;
    }

    LogindPowerAssertionBackend::Buses buses() const {
        return {DBusBus::at(bus->address(), DBusBus::Kind::system), DBusBus::at(bus->address(), DBusBus::Kind::session)};
    }

    std::unique_ptr<PrivateDBus> bus;
};

TEST_F(PowerBackendTest, HoldsAnIdleInhibitorUntilReleased) {
    // Empty options leave the double willing to grant inhibitors, unlike the refusing one in the
    // fallback test.
    Login1Double login(bus->address(), {});
    ScreenSaverDouble screenSaver(bus->address());
    LogindPowerAssertionBackend backend(buses());

    auto assertion = backend.createAssertion(reason);
    ASSERT_TRUE(assertion.has_value());
    // The four fields are logind's what, who, why and mode; block holds idling off for as long as
    // the descriptor stays open.
    EXPECT_EQ(login.inhibitors(),
              (std::vector<Login1Double::Inhibitor>{{"idle", "Morrowglint", reason, "block"}}));
    EXPECT_TRUE(screenSaver.activeCookies().empty()) << "the screen saver is only the fallback";

    backend.releaseAssertion(*assertion);
    // Closing a descriptor brings no reply, so the double may notice it a little later and the
    // test has to wait.
    EXPECT_TRUE(login.waitUntil([&] { return login.inhibitors().empty(); }))
        << "closing the descriptor gives the inhibitor back";
}

TEST_F(PowerBackendTest, FallsBackToTheScreenSaverWhenTheLoginManagerRefuses) {
    Login1Double login(bus->address(), {.refusesInhibitors = true});
    ScreenSaverDouble screenSaver(bus->address());
    LogindPowerAssertionBackend backend(buses());

    auto assertion = backend.createAssertion(reason);
    ASSERT_TRUE(assertion.has_value());
    EXPECT_EQ(screenSaver.activeCookies().size(), 1u);
    backend.releaseAssertion(*assertion);
    EXPECT_TRUE(screenSaver.activeCookies().empty());
    backend.releaseAssertion(*assertion);  // unknown now: logged, nothing else
}

TEST_F(PowerBackendTest, RefusedWithoutAnyMechanism) {
    // No login manager, no screen saver and no X display.
    std::vector<LogRecord> lines;
    // The sink writes into a local vector by reference, so the previous sink must be back in place
    // before this test returns.
    auto previous = Log::setSink([&](const LogRecord& line) {
        if (line.category == "power") lines.push_back(line);
    });
    LogindPowerAssertionBackend backend(buses());
    EXPECT_EQ(backend.createAssertion(reason), std::nullopt);
    EXPECT_EQ(backend.declareUserActivity(reason), std::nullopt);
    // The second call is deliberate: together the two must leave a single debug line, which the
    // count of 1 below checks.
    EXPECT_EQ(backend.declareUserActivity(reason), std::nullopt);
    Log::setSink(previous);
    // A desktop without X and without a screen saver (GNOME on Wayland, here) has nothing to
    // declare activity through: one debug line, never an error.
    int skipped = 0;
    for (const auto& line : lines) {
        if (line.message.find("user activity not declared") == std::string::npos) continue;
        ++skipped;
        EXPECT_EQ(line.level, LogLevel::debug) << line.message;
    }
    EXPECT_EQ(skipped, 1);
}

TEST_F(PowerBackendTest, WithoutXUserActivityGoesToTheScreenSaver) {
    ScreenSaverDouble screenSaver(bus->address());
    LogindPowerAssertionBackend backend(buses());
    auto activity = backend.declareUserActivity(reason);
    EXPECT_TRUE(activity.has_value());
    EXPECT_EQ(screenSaver.userActivityCount(), 1);
    if (activity) backend.releaseUserActivity(*activity);
}

// Follows the inhibitor count through the guard's life: two holders give 1, one release leaves 1,
// the last release gives 0, and a new acquire gives 1 again.
TEST_F(PowerBackendTest, GuardKeepsOneInhibitorForAllStreamingSessions) {
    Login1Double login(bus->address(), {});
    {
        DisplaySleepGuard guard(std::make_shared<LogindPowerAssertionBackend>(buses()), reason);
        auto first = guard.acquire();
        auto second = guard.acquire();
        // The count is read only once the guard has no work pending; read earlier, it could miss a
        // change still under way.
        ASSERT_TRUE(guard.waitIdle(std::chrono::seconds(20)));
        EXPECT_EQ(login.inhibitorCount("idle", "block"), 1u);
        guard.release(first);
        ASSERT_TRUE(guard.waitIdle(std::chrono::seconds(20)));
        EXPECT_EQ(login.inhibitorCount("idle", "block"), 1u);
        guard.release(second);
        ASSERT_TRUE(guard.waitIdle(std::chrono::seconds(20)));
        EXPECT_TRUE(login.waitUntil([&] { return login.inhibitors().empty(); }));
        // This hold is never released by hand, so the end of the scope tests that destroying the
        // guard returns the inhibitor.
        guard.acquire();
        ASSERT_TRUE(guard.waitIdle(std::chrono::seconds(20)));
        EXPECT_EQ(login.inhibitorCount("idle", "block"), 1u);
    }
    EXPECT_TRUE(login.waitUntil([&] { return login.inhibitors().empty(); })) << "a dropped guard gives it back";
}

// The X side changes the server's screen saver and DPMS state, so it gets an X server of its
// own rather than the display other tests capture.
class PowerBackendXTest : public PowerBackendTest {
protected:
    void SetUp() override {
        PowerBackendTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped()) return;
        std::string whyNot;
        server = PrivateXServer::start(&whyNot);
        if (!server) GTEST_SKIP() << whyNot;
        // Must follow the base SetUp, which unsets DISPLAY. XOpenDisplay with a null name and the
        // backends created later then find this server.
        setenv("DISPLAY", server->display().c_str(), 1);
        observer = XOpenDisplay(nullptr);
        if (!observer) GTEST_SKIP() << "the X display does not open";
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(observer, &event, &error)) GTEST_SKIP() << "no MIT-SCREEN-SAVER extension";
    }
    void TearDown() override {
        // TearDown also runs after a skip, when observer may still be null. The server member
        // outlives this call, so the connection closes while its server is still there.
        if (observer) XCloseDisplay(observer);
    }

    int screenSaverState() {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        // Asks the server itself over the test's own connection, so the answer does not depend on
        // what the backend believes.
        XScreenSaverQueryInfo(observer, DefaultRootWindow(observer), info);
        int state = info->state;
        XFree(info);
        return state;
    }

    std::unique_ptr<PrivateXServer> server;
    Display* observer = nullptr;
};

// Neither double is on the bus, so an assertion can come only from X.
TEST_F(PowerBackendXTest, TheXSuspensionAloneIsAnAssertion) {
    LogindPowerAssertionBackend backend(buses());
    auto assertion = backend.createAssertion(reason);
    ASSERT_TRUE(assertion.has_value()) << "no login manager and no screen saver on the bus";
    backend.releaseAssertion(*assertion);
}

TEST_F(PowerBackendXTest, UserActivityEndsTheScreenSaver) {
    XForceScreenSaver(observer, ScreenSaverActive);
    // Xlib buffers requests; XSync sends them and waits until the server has handled them, so the
    // saver is on before the backend acts.
    XSync(observer, False);
    // Without this check the final expectation could pass on a saver that had never started.
    ASSERT_EQ(screenSaverState(), ScreenSaverOn);
    LogindPowerAssertionBackend backend(buses());
    auto activity = backend.declareUserActivity(reason);
    ASSERT_TRUE(activity.has_value());
    backend.releaseUserActivity(*activity);
    EXPECT_EQ(screenSaverState(), ScreenSaverOff);
}

}  // namespace
}  // namespace velto::host
