#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Capture/CaptureDisplay.h"

typedef struct _GVariant GVariant;

namespace velto::host {
class DBusConnection;
}

namespace velto::host::mutter {

// One monitor as mutter shows it, with the connector name its screen cast records.
struct MutterMonitor {
    CaptureDisplay display;
    std::string connector;
    friend bool operator==(const MutterMonitor&, const MutterMonitor&) = default;
};

// The directory of displays on a GNOME Wayland desktop: mutter's DisplayConfig state. Each
// connector gets an identifier of its own for the life of the process (1, 2, ... in the order
// first seen), so a display keeps its identifier through changes of the layout. The main display
// is the primary logical monitor, else the one at the origin, else the first. Bounds are in
// the desktop's logical pixels; the pixel size is that of the monitor's current mode.
struct MutterMonitorDirectory {
    // The reply of GetCurrentState; none when it does not have that shape.
    static std::optional<std::vector<MutterMonitor>> parse(GVariant* state);
    // None when mutter does not answer within `timeout`.
    static std::optional<std::vector<MutterMonitor>> list(const DBusConnection& bus,
                                                          std::chrono::milliseconds timeout = listTimeout);
    static constexpr std::chrono::milliseconds listTimeout{1000};

    static std::uint32_t idForConnector(const std::string& connector);
    static std::optional<std::string> connectorForId(std::uint32_t id);
};

}  // namespace velto::host::mutter
