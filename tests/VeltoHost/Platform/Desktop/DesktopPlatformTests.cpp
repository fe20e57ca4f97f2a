#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"

#include <gtest/gtest.h>

namespace velto::host {
namespace {

TEST(DesktopPlatformTest, ServesX11AndGnomeWaylandAndRefusesOtherWaylandDesktops) {
    struct Case {
        bool wayland, mutter;
        DesktopKind expected;
    };
    for (const auto& c : {Case{false, false, DesktopKind::x11}, Case{false, true, DesktopKind::x11},
                          Case{true, true, DesktopKind::gnomeWayland}, Case{true, false, DesktopKind::unsupported}}) {
        EXPECT_EQ(DesktopPlatform::choose(c.wayland, c.mutter), c.expected) << c.wayland << c.mutter;
    }
    DesktopPlatform unsupported;
    ASSERT_TRUE(unsupported.refusal());
    EXPECT_NE(unsupported.refusal()->find("not supported"), std::string::npos);
    EXPECT_FALSE(unsupported.curtainAvailable());
    DesktopPlatform gnome;
    gnome.kind = DesktopKind::gnomeWayland;
    EXPECT_EQ(gnome.refusal(), std::nullopt);
    EXPECT_FALSE(gnome.curtainAvailable());
    DesktopPlatform x11;
    x11.kind = DesktopKind::x11;
    EXPECT_EQ(x11.refusal(), std::nullopt);
    EXPECT_TRUE(x11.curtainAvailable());
}

}  // namespace
}  // namespace velto::host
