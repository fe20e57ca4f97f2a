#pragma once

#include <memory>

#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"

namespace velto::host {

// Display-change notification on X11: one process-wide thread with its own connection listens
// for RandR screen, CRTC and output notifications and calls the registered relays only when
// the monitor list or a monitor's geometry really changed. The thread runs while at least one
// relay is registered.
class RandRDisplayReconfigurationRegistrar final : public DisplayReconfigurationRegistrar {
public:
    // Statuses besides 0.
    static constexpr int displayUnavailable = 1;  // the X display cannot be opened
    static constexpr int randrUnavailable = 2;    // no RandR 1.5 on the server
    static constexpr int notRegistered = 3;       // unregistering a relay that is not registered

    int registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override;
    int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override;
};

}  // namespace velto::host
