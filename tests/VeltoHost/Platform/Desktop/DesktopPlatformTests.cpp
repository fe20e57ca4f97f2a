/*
 * Checks how the host decides which desktop it runs on and what follows from that.
 * DesktopPlatform::choose() combines three facts, two of which, the session's names and mutter's
 * presence on the bus, have their own tests below. The resulting kind then determines whether the
 * host refuses to serve and whether a curtain is available.
 */
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"

#include <gtest/gtest.h>

#include "doubles/PrivateDBus.h"

namespace velto::host {
namespace {

TEST(DesktopPlatformTest, ServesX11AndGnomeWaylandAndRefusesOtherWaylandDesktops) {
    // Decided from what the session and its bus tell at once, never from mutter's own answer.
    struct Case {
        bool wayland, mutterOnBus, gnomeSession;
        DesktopKind expected;
    };
    // Without Wayland the kind is x11 even when both signs of GNOME are set, as in the second row.
    // With Wayland one sign is enough, and with neither the desktop is unsupported.
    for (const auto& c : {Case{false, false, false, DesktopKind::x11}, Case{false, true, true, DesktopKind::x11},
                          Case{true, true, false, DesktopKind::gnomeWayland},
                          Case{true, false, true, DesktopKind::gnomeWayland},
                          Case{true, true, true, DesktopKind::gnomeWayland},
                          Case{true, false, false, DesktopKind::unsupported}}) {
        EXPECT_EQ(DesktopPlatform::choose({c.wayland, c.mutterOnBus, c.gnomeSession}), c.expected)
            << c.wayland << c.mutterOnBus << c.gnomeSession;
    }
    // A default-constructed platform refuses, so a kind that was never set does not pass for a
    // supported one.
    DesktopPlatform unsupported;
    ASSERT_TRUE(unsupported.refusal());
    EXPECT_NE(unsupported.refusal()->find("not supported"), std::string::npos);
    EXPECT_FALSE(unsupported.curtainAvailable());
    DesktopPlatform gnome;
    gnome.kind = DesktopKind::gnomeWayland;
    EXPECT_EQ(gnome.refusal(), std::nullopt);
    // Being served does not imply a curtain: of the three kinds only x11 offers it.
    EXPECT_FALSE(gnome.curtainAvailable());
    DesktopPlatform x11;
    x11.kind = DesktopKind::x11;
    EXPECT_EQ(x11.refusal(), std::nullopt);
    EXPECT_TRUE(x11.curtainAvailable());
}

TEST(DesktopPlatformTest, TheSessionsDesktopNamesTellGnome) {
    struct Case {
        const char* current;
        const char* session;
        bool gnome;
    };
    // The first value is a colon-separated list whose entries must match whole, so "ubuntu:GNOME"
    // counts and "GNOMEish:" does not. With that list empty, the session name "gnome" is enough.
    for (const auto& c : {Case{"GNOME", "", true}, Case{"ubuntu:GNOME", "ubuntu", true}, Case{"", "gnome", true},
                          Case{"GNOME-Classic:GNOME", "gnome-classic", true}, Case{"KDE", "plasmawayland", false},
                          Case{"sway", "", false}, Case{"", "", false}, Case{"GNOMEish:", "gnome-classic", false}}) {
        EXPECT_EQ(DesktopPlatform::namesGnome(c.current, c.session), c.gnome) << c.current << " / " << c.session;
    }
}

// A bus on which mutter's names have no owner and cannot be started: not GNOME by its bus.
TEST(DesktopPlatformTest, ABusWithoutMutterDoesNotTellGnome) {
    std::string whyNot;
    auto bus = velto::testing::PrivateDBus::start(&whyNot);
    // Where a private bus cannot be started the test is skipped with the reason, not failed.
    if (!bus) GTEST_SKIP() << whyNot;
    EXPECT_FALSE(DesktopPlatform::mutterOnBus(DBusBus::at(bus->address(), DBusBus::Kind::session)));
    // Nothing listens at this address; a bus that cannot be reached must give false, not an
    // exception.
    EXPECT_FALSE(DesktopPlatform::mutterOnBus(DBusBus::at("unix:path=/nonexistent/bus", DBusBus::Kind::session)));
}

}  // namespace
}  // namespace velto::host
