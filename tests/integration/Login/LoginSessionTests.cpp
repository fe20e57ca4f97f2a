/*
 * Runs LoginSession against a login manager double on a private bus, to check how it finds its
 * session and what lock state it reports. Where no manager or no bus answers, the state must be
 * unknown, and the host's probe must then treat the session as locked.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "VeltoHost/Platform/Login/LoginSession.h"
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"

namespace velto::host {
namespace {

using velto::testing::Login1Double;
using velto::testing::PrivateDBus;

class LoginSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        bus = PrivateDBus::start(&whyNot);
        if (!bus) GTEST_SKIP() << whyNot;
        // A value inherited from the desktop running the tests could otherwise steer the session
        // lookup.
        unsetenv("XDG_SESSION_ID");
    }
    DBusBus systemBus() const { return DBusBus::at(bus->address(), DBusBus::Kind::system); }

    std::unique_ptr<PrivateDBus> bus;
};

TEST_F(LoginSessionTest, FindsTheSessionAndReadsItsLockedHint) {
    // Each row leaves one way to the session. In the second the double does not answer by process,
    // so "7" from the environment has to lead to it; in the third neither helps and the manager's
    // choice is left.
    struct Row {
        const char* name;
        Login1Double::Options options;
        const char* xdgSessionID;  // nullptr: unset
        bool found;
    };
    const Row rows[] = {
        {"by process", {.answersSessionByPID = true, .sessionID = "c1"}, nullptr, true},
        {"by XDG_SESSION_ID", {.answersSessionByPID = false, .sessionID = "7"}, "7", true},
        {"the manager's own choice", {.answersSessionByPID = false, .sessionID = "c2"}, nullptr, true},
    };
    for (const auto& row : rows) {
        if (row.xdgSessionID) {
            setenv("XDG_SESSION_ID", row.xdgSessionID, 1);
        } else {
            unsetenv("XDG_SESSION_ID");
        }
        Login1Double login(bus->address(), row.options);
        LoginSession session(systemBus());
        EXPECT_EQ(session.sessionPath(), login.sessionPath()) << row.name;
        EXPECT_EQ(session.lockState(), LoginLockState::unlocked) << row.name;
        // The same session object is asked again, so lockState() must follow the change and not
        // repeat its first answer.
        login.setLockedHint(true);
        EXPECT_EQ(session.lockState(), LoginLockState::locked) << row.name;
    }
}

TEST_F(LoginSessionTest, WithoutALoginManagerTheStateIsUnknownAndCountsAsLocked) {
    LoginSession session(systemBus());
    EXPECT_EQ(session.sessionPath(), std::nullopt);
    EXPECT_EQ(session.lockState(), LoginLockState::unknown);

    // The defaults read the environment's system bus; point it at this empty one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    auto probe = x11HostStateProbe();
    // The result is true as a condition yet still tells unknown apart from a real lock.
    EXPECT_TRUE(probe.sessionLocked()) << "input fails closed";
    EXPECT_TRUE(probe.sessionLocked().isUnknown()) << "and it is told as unknown";
    EXPECT_FALSE(probe.screenAvailable());
}

TEST_F(LoginSessionTest, UnreachableBusIsUnknown) {
    LoginSession session(DBusBus::at("unix:path=/nonexistent/velto-bus", DBusBus::Kind::system));
    EXPECT_EQ(session.lockState(), LoginLockState::unknown);
    std::string error;
    // Failure shows as a negative result with the reason in error, not as an exception.
    EXPECT_LT(session.inhibit("sleep", "Morrowglint", "test", "delay", &error), 0);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace velto::host
