// What the permissions monitor reads on each desktop: on X11 the display with MIT-SHM and
// XTEST, through one kept connection; on GNOME Wayland mutter's services only, never X.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "VeltoHost/App/PermissionsMonitor.h"
#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"
#include "VeltoHost/Platform/X11/X11Display.h"
#include "VeltoHost/Platform/X11/X11PermissionsProbe.h"
#include "doubles/PrivateDBus.h"
#include "doubles/PrivateXServer.h"
#include "integration/WaylandDesktop.h"

namespace velto::host {
namespace {

TEST(PermissionsProbeTest, AnX11DisplayGrantsBothThroughOneConnection) {
    std::string whyNot;
    auto x = velto::testing::PrivateXServer::start(&whyNot);
    if (!x) GTEST_SKIP() << whyNot;
    setenv("DISPLAY", x->display().c_str(), 1);
    boost::asio::io_context main;
    ManualTaskSleeper sleeper;
    auto monitor = PermissionsMonitor::make(main.get_executor(), std::make_shared<X11PermissionsProbe>(), sleeper);
    monitor->refresh();
    EXPECT_TRUE(monitor->screenRecording());
    EXPECT_TRUE(monitor->accessibility());
    auto connection = X11Display::generationForThisThread();
    for (int i = 0; i < 5; ++i) monitor->refresh();
    EXPECT_EQ(X11Display::generationForThisThread(), connection) << "the same connection every time";
}

TEST(PermissionsProbeTest, NoDisplayGrantsNothing) {
    setenv("DISPLAY", ":velto-none", 1);
    X11PermissionsProbe probe;
    EXPECT_FALSE(probe.screenRecording());
    EXPECT_FALSE(probe.accessibility());
}

// A Wayland session whose Xwayland answers but whose mutter does not: nothing is granted.
TEST(PermissionsProbeTest, OnWaylandXwaylandNeverGrants) {
    std::string whyNot;
    auto x = velto::testing::PrivateXServer::start(&whyNot);
    if (!x) GTEST_SKIP() << whyNot;
    auto bus = velto::testing::PrivateDBus::start(&whyNot);
    if (!bus) GTEST_SKIP() << whyNot;
    setenv("DISPLAY", x->display().c_str(), 1);
    mutter::MutterPermissionsProbe probe(DBusBus::at(bus->address(), DBusBus::Kind::session));
    // The answer comes later; the bus says at once that nobody owns mutter's names.
    ASSERT_TRUE(waylandtest::eventually([&] {
        probe.screenRecording();
        return probe.settled();
    }));
    EXPECT_FALSE(probe.screenRecording());
    EXPECT_FALSE(probe.accessibility());
    EXPECT_EQ(probe.pendingReason(), std::nullopt) << "nothing to wait for";
}

// The headless GNOME desktop of the test scripts: mutter's services answer, so both are granted.
TEST(WaylandDesktopPermissionsTest, MutterGrantsBoth) {
    auto address = waylandtest::gnomeBusAddress();
    if (!address) GTEST_SKIP() << "no headless GNOME desktop: scripts/test starts one";
    mutter::MutterPermissionsProbe probe(DBusBus::at(*address, DBusBus::Kind::session));
    EXPECT_FALSE(probe.settled()) << "nothing is known before mutter answered";
    EXPECT_TRUE(waylandtest::eventually([&] { return probe.screenRecording() && probe.accessibility(); }));
    EXPECT_TRUE(probe.settled());
}

}  // namespace
}  // namespace velto::host
