/*
 * Turns mutter's GetCurrentState reply into a list of monitors and numbers their connectors. list
 * makes the call and hands the reply to parse, which first collects the current mode of each
 * connector and then walks the logical monitors, combining position, scale and rotation with that
 * mode. Ids come from one table shared by the process under its own mutex, so a connector keeps
 * its id from listing to listing and connectorForId can turn it back.
 */
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"

#include <gio/gio.h>

#include <cmath>
#include <map>
#include <mutex>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

namespace {

constexpr const char* stateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";
// Logical monitors in the "physical" layout mode are placed in pixels, whatever their scale.
constexpr std::uint32_t physicalLayoutMode = 2;

struct ConnectorTable {
    std::mutex mutex;
    std::map<std::string, std::uint32_t> ids;
};

ConnectorTable& connectors() {
    static ConnectorTable table;
    return table;
}

struct Mode {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The connector's current mode, from the monitors array.
std::map<std::string, Mode> currentModes(GVariant* monitors) {
    std::map<std::string, Mode> modes;
    GVariantIter monitorIter;
    g_variant_iter_init(&monitorIter, monitors);
    GVariant* monitor = nullptr;
    // Each value the iterator returns is owned here and must be unreffed. `connector` is only
    // borrowed from `monitor`, so it is copied into the map before that unref.
    while ((monitor = g_variant_iter_next_value(&monitorIter))) {
        const gchar* connector = nullptr;
        GVariant* modeList = nullptr;
        g_variant_get(monitor, "((&ssss)@a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr, &modeList,
                      nullptr);
        GVariantIter modeIter;
        g_variant_iter_init(&modeIter, modeList);
        GVariant* mode = nullptr;
        while ((mode = g_variant_iter_next_value(&modeIter))) {
            gint32 width = 0, height = 0;
            GVariant* properties = nullptr;
            g_variant_get(mode, "(&siiddad@a{sv})", nullptr, &width, &height, nullptr, nullptr, nullptr, &properties);
            gboolean current = FALSE;
            // The lookup leaves `current` FALSE when the property is missing. A connector without
            // a current mode gets no entry, and parse then skips it.
            g_variant_lookup(properties, "is-current", "b", &current);
            if (current) modes[connector] = Mode{width, height};
            g_variant_unref(properties);
            g_variant_unref(mode);
        }
        g_variant_unref(modeList);
        g_variant_unref(monitor);
    }
    return modes;
}

}  // namespace

std::optional<std::vector<MutterMonitor>> MutterMonitorDirectory::parse(GVariant* state) {
    // g_variant_get needs a value that matches its format string, so any other type is refused
    // first. nullopt means an unreadable state; a readable one without usable monitors gives an
    // empty list.
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(stateType))) return std::nullopt;
    GVariant* monitors = nullptr;
    GVariant* logicalMonitors = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", nullptr, &monitors,
                  &logicalMonitors, &properties);
    auto modes = currentModes(monitors);
    // Kept when the property is missing, so sizes are then divided by the scale.
    guint32 layoutMode = 1;
    g_variant_lookup(properties, "layout-mode", "u", &layoutMode);

    std::vector<MutterMonitor> result;
    int mainIndex = -1;
    GVariantIter logicalIter;
    g_variant_iter_init(&logicalIter, logicalMonitors);
    GVariant* logical = nullptr;
    while ((logical = g_variant_iter_next_value(&logicalIter))) {
        gint32 x = 0, y = 0;
        gdouble scale = 1;
        guint32 transform = 0;
        gboolean primary = FALSE;
        GVariant* monitorsOfLogical = nullptr;
        g_variant_get(logical, "(iidub@a(ssss)a{sv})", &x, &y, &scale, &transform, &primary, &monitorsOfLogical, nullptr);
        // A mirrored group shows one picture: its first monitor stands for it.
        if (g_variant_n_children(monitorsOfLogical) > 0) {
            const gchar* connector = nullptr;
            // `connector` points into monitorsOfLogical, so it must be used before the unref
            // below.
            g_variant_get_child(monitorsOfLogical, 0, "(&sss&s)", &connector, nullptr, nullptr, nullptr);
            auto mode = modes.find(connector);
            if (mode != modes.end() && mode->second.width > 0 && mode->second.height > 0) {
                std::int64_t width = mode->second.width, height = mode->second.height;
                if (transform % 2 == 1) std::swap(width, height);  // rotated by 90 or 270 degrees
                double logicalWidth = static_cast<double>(width), logicalHeight = static_cast<double>(height);
                // A 3840x2160 mode at scale 2 covers 1920x1080 of the desktop; with transform 1 it
                // is first swapped to 2160x3840 and covers 1080x1920. `width` and `height` keep
                // the unscaled pixel size.
                if (layoutMode != physicalLayoutMode && scale > 0) {
                    logicalWidth = std::round(logicalWidth / scale);
                    logicalHeight = std::round(logicalHeight / scale);
                }
                // An index into `result`, not into the logical monitors, since skipped ones take
                // no place in it.
                if (primary && mainIndex < 0) mainIndex = static_cast<int>(result.size());
                result.push_back(MutterMonitor{
                    CaptureDisplay{idForConnector(connector), width, height, false,
                                   DesktopRect{static_cast<double>(x), static_cast<double>(y), logicalWidth,
                                               logicalHeight}},
                    connector});
            }
        }
        g_variant_unref(monitorsOfLogical);
        g_variant_unref(logical);
    }
    g_variant_unref(monitors);
    g_variant_unref(logicalMonitors);
    g_variant_unref(properties);

    // Without a primary monitor the one at the origin becomes main, and failing that the first, so
    // a non-empty list has exactly one main monitor.
    for (std::size_t i = 0; mainIndex < 0 && i < result.size(); ++i) {
        if (result[i].display.bounds.x == 0 && result[i].display.bounds.y == 0) mainIndex = static_cast<int>(i);
    }
    if (mainIndex < 0 && !result.empty()) mainIndex = 0;
    if (mainIndex >= 0) result[static_cast<std::size_t>(mainIndex)].display.isMain = true;
    return result;
}

std::optional<std::vector<MutterMonitor>> MutterMonitorDirectory::list(const DBusConnection& bus,
                                                                      std::chrono::milliseconds timeout) {
    auto reply = bus.call(displayConfigService, "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                          "GetCurrentState", nullptr, stateType, timeout);
    if (!reply) return std::nullopt;
    return parse(reply.value.get());
}

std::uint32_t MutterMonitorDirectory::idForConnector(const std::string& connector) {
    auto& table = connectors();
    std::lock_guard lock(table.mutex);
    // The size is read before the insertion, so ids start at 1 in order of first sight; looking up
    // HDMI-1, DP-1 and HDMI-1 in an empty table gives 1, 2 and 1. Entries are not removed, so a
    // connector that returns gets its old id.
    auto [entry, added] = table.ids.try_emplace(connector, static_cast<std::uint32_t>(table.ids.size() + 1));
    return entry->second;
}

std::optional<std::string> MutterMonitorDirectory::connectorForId(std::uint32_t id) {
    auto& table = connectors();
    std::lock_guard lock(table.mutex);
    // The map is keyed by connector, so an id is found by walking it; one not yet handed out gives
    // nullopt.
    for (const auto& [connector, known] : table.ids) {
        if (known == id) return connector;
    }
    return std::nullopt;
}

}  // namespace velto::host::mutter
