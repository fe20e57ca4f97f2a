#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// Display-change notification on a GNOME Wayland desktop: mutter's DisplayConfig
// MonitorsChanged signal, on a GLib loop thread with a bus connection of its own that runs while
// at least one relay is registered. Relays are called only when the monitor list or a monitor's
// geometry really changed.
class MutterDisplayReconfigurationRegistrar final : public DisplayReconfigurationRegistrar {
public:
    static constexpr int busUnavailable = 1;  // the session bus cannot be reached
    static constexpr int notRegistered = 3;   // unregistering a relay that is not registered

    explicit MutterDisplayReconfigurationRegistrar(DBusBus bus = DBusBus::session());
    ~MutterDisplayReconfigurationRegistrar() override;

    int registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override;
    int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override;

    struct Watch;

private:
    DBusBus bus_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ReconfigurationRelay>> relays_;
    std::shared_ptr<Watch> watch_;
};

}  // namespace velto::host::mutter
