#pragma once

#include <functional>
#include <memory>

namespace velto::host {

// What the display-change notification calls. Whoever registers a relay keeps it alive from
// registration until it has been removed again.
struct ReconfigurationRelay {
    std::function<void()> forward;
};

// Registers a relay for display-change notifications. Statuses are 0 for success, else the
// system's error code.
class DisplayReconfigurationRegistrar {
public:
    virtual ~DisplayReconfigurationRegistrar() = default;

    virtual int registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) = 0;
    virtual int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) = 0;
};

}  // namespace velto::host
