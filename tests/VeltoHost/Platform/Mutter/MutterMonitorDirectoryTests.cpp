/*
 * Checks how MutterMonitorDirectory turns mutter's GetCurrentState reply into displays. monitor()
 * and logical() write the two halves of a reply in GVariant text form, parseState() joins them,
 * has GLib build the typed value and passes it to parse(). The connector name ties the halves
 * together: the monitor supplies the mode's pixels, the logical monitor its position, scale,
 * rotation and primary flag. No running mutter is needed.
 */
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::host::mutter {
namespace {

// A monitor of GetCurrentState with one current mode (or none).
std::string monitor(const std::string& connector, int width, int height, bool current = true) {
    // monitor("DP-1", 1920, 1080) lists one mode named '1920x1080@60'. Bare numbers parse as int32
    // and those with a point as double, so 60.0 and 1.0 must keep their point. With current false
    // the mode is still listed, just not marked as in use.
    return "(('" + connector + "', 'Vendor', 'Product', 'serial'), [('" + std::to_string(width) + "x" +
           std::to_string(height) + "@60', " + std::to_string(width) + ", " + std::to_string(height) +
           ", 60.0, 1.0, [1.0], {'is-current': <" + (current ? "true" : "false") + ">})], @a{sv} {})";
}

// Several connectors in one logical monitor describe a mirrored group.
std::string logical(int x, int y, double scale, unsigned transform, bool primary,
                    const std::vector<std::string>& connectors) {
    std::string monitorsOfLogical;
    for (const auto& connector : connectors) {
        // Vendor, product and serial repeat those in monitor(), so both halves name the same
        // monitor in full.
        monitorsOfLogical += (monitorsOfLogical.empty() ? "" : ", ") + std::string("('") + connector + "', 'Vendor', 'Product', 'serial')";
    }
    // std::to_string writes a scale of 2 as 2.000000, which keeps it a double. The transform needs
    // its uint32 prefix, because a bare number would become an int32 and change the type of the
    // whole reply.
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(scale) + ", uint32 " +
           std::to_string(transform) + ", " + (primary ? "true" : "false") + ", [" + monitorsOfLogical + "], @a{sv} {})";
}

// An empty result has two sources: text GLib could not parse, which is also recorded as a test
// failure, or a value that parse() refused.
std::optional<std::vector<MutterMonitor>> parseState(const std::vector<std::string>& monitors,
                                                     const std::vector<std::string>& logicals, unsigned layoutMode) {
    std::string text = "(uint32 7, [";
    for (std::size_t i = 0; i < monitors.size(); ++i) text += (i ? ", " : "") + monitors[i];
    text += "], @a(iiduba(ssss)a{sv}) [";
    for (std::size_t i = 0; i < logicals.size(); ++i) text += (i ? ", " : "") + logicals[i];
    text += "], {'layout-mode': <uint32 " + std::to_string(layoutMode) + ">})";
    // An empty array has no element from which GLib could infer a type. Without monitors the first
    // bracket opens exactly that "[]", and its two characters are replaced by an empty array with
    // its type spelled out. The logical monitors carry their type in every case.
    if (monitors.empty()) text.replace(text.find("["), 2, "@a((ssss)a(siiddada{sv})a{sv}) []");
    GError* error = nullptr;
    GVariant* state = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    if (!state) {
        ADD_FAILURE() << error->message << " in " << text;
        g_error_free(error);
        return std::nullopt;
    }
    g_variant_ref_sink(state);
    auto result = MutterMonitorDirectory::parse(state);
    g_variant_unref(state);
    return result;
}

// The pixel size is the one after rotation, so a 1920 by 1080 mode turned a quarter is expected as
// 1080 by 1920. The bounds are in the units of the layout mode.
struct Expected {
    std::string connector;
    std::int64_t pixelWidth, pixelHeight;
    bool isMain;
    DesktopRect bounds;
};

TEST(MutterMonitorDirectoryTest, ReadsGeometryModesAndTheMainDisplayFromTheState) {
    struct Case {
        std::string name;
        std::vector<std::string> monitors;
        std::vector<std::string> logicals;
        unsigned layoutMode;
        std::vector<Expected> expected;
    };
    // Layout mode 1 divides the bounds by the scale and mode 2 does not: 2880 by 1800 at scale 2
    // gives bounds of 1440 by 900 in the first and the full size in the second. The pixel size is
    // the same in both.
    const std::vector<Case> cases{
        {"two side by side, the second primary",
         {monitor("DP-1", 1920, 1080), monitor("DP-2", 2560, 1440)},
         {logical(0, 0, 1, 0, false, {"DP-1"}), logical(1920, 0, 1, 0, true, {"DP-2"})},
         2,
         {{"DP-1", 1920, 1080, false, {0, 0, 1920, 1080}}, {"DP-2", 2560, 1440, true, {1920, 0, 2560, 1440}}}},
        {"scaled by 2 in the logical layout: bounds in logical pixels",
         {monitor("eDP-1", 2880, 1800)},
         {logical(0, 0, 2, 0, true, {"eDP-1"})},
         1,
         {{"eDP-1", 2880, 1800, true, {0, 0, 1440, 900}}}},
        {"scaled by 2 in the physical layout: bounds in pixels",
         {monitor("eDP-1", 2880, 1800)},
         {logical(0, 0, 2, 0, true, {"eDP-1"})},
         2,
         {{"eDP-1", 2880, 1800, true, {0, 0, 2880, 1800}}}},
        {"rotated a quarter turn",
         {monitor("HDMI-1", 1920, 1080)},
         {logical(0, 0, 1, 1, true, {"HDMI-1"})},
         2,
         {{"HDMI-1", 1080, 1920, true, {0, 0, 1080, 1920}}}},
        {"no primary: the one at the origin is main; a monitor without a current mode is left out",
         {monitor("DP-1", 1280, 720), monitor("DP-2", 1024, 768), monitor("DP-3", 800, 600, false)},
         {logical(1024, 0, 1, 0, false, {"DP-1"}), logical(0, 0, 1, 0, false, {"DP-2"}),
          logical(2304, 0, 1, 0, false, {"DP-3"})},
         2,
         {{"DP-1", 1280, 720, false, {1024, 0, 1280, 720}}, {"DP-2", 1024, 768, true, {0, 0, 1024, 768}}}},
        {"a mirrored pair shows as its first monitor",
         {monitor("DP-1", 1920, 1080), monitor("HDMI-1", 1920, 1080)},
         {logical(0, 0, 1, 0, true, {"DP-1", "HDMI-1"})},
         2,
         {{"DP-1", 1920, 1080, true, {0, 0, 1920, 1080}}}},
        {"no monitors at all", {}, {}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseState(c.monitors, c.logicals, c.layoutMode);
        ASSERT_TRUE(parsed);
        // The sizes must agree before the loop indexes both lists. Comparing by position makes the
        // order of the displays part of the expectation.
        ASSERT_EQ(parsed->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const auto& got = (*parsed)[i];
            const auto& want = c.expected[i];
            EXPECT_EQ(got.connector, want.connector);
            // The test can ask for the identifier again because a connector keeps the one it was
            // given.
            EXPECT_EQ(got.display.id, MutterMonitorDirectory::idForConnector(want.connector));
            EXPECT_EQ(got.display.pixelWidth, want.pixelWidth);
            EXPECT_EQ(got.display.pixelHeight, want.pixelHeight);
            EXPECT_EQ(got.display.isMain, want.isMain) << want.connector;
            EXPECT_EQ(got.display.bounds, want.bounds) << want.connector;
        }
    }
}

TEST(MutterMonitorDirectoryTest, ConnectorsKeepTheirIdentifiersAndOtherShapesAreRefused) {
    auto first = MutterMonitorDirectory::idForConnector("Virtual-A");
    auto second = MutterMonitorDirectory::idForConnector("Virtual-B");
    // Zero is never given to these connectors, and the lookup below finds no connector for it.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(MutterMonitorDirectory::idForConnector("Virtual-A"), first);
    EXPECT_EQ(MutterMonitorDirectory::connectorForId(second), "Virtual-B");
    EXPECT_EQ(MutterMonitorDirectory::connectorForId(0), std::nullopt);

    // A tuple with one number does not have the type of a state, so parse() must refuse it before
    // it reads any child. g_variant_new returns a floating reference; sinking it makes this test
    // the owner, and the single unref releases it.
    GVariant* wrong = g_variant_ref_sink(g_variant_new("(u)", 7u));
    EXPECT_EQ(MutterMonitorDirectory::parse(wrong), std::nullopt);
    g_variant_unref(wrong);
    EXPECT_EQ(MutterMonitorDirectory::parse(nullptr), std::nullopt);
}

}  // namespace
}  // namespace velto::host::mutter
