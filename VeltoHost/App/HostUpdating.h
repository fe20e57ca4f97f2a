#pragma once

#include <functional>

#include "VeltoHost/App/ObserverList.h"

namespace velto::host {

// Software updates, as the menu shows them: `HostUpdater` (VeltoHost/Updates), or nothing in a
// build without an updater. Main thread only.
class HostUpdating {
public:
    virtual ~HostUpdating() = default;

    // False without a usable updater: the menu then shows no update items.
    virtual bool isAvailable() const = 0;
    virtual bool automaticChecksEnabled() const = 0;
    virtual void setAutomaticChecksEnabled(bool enabled) = 0;
    virtual void checkForUpdates() = 0;

    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

protected:
    ObserverList observers_;
};

// The updater of a build that has none: not available in this build.
class UnavailableHostUpdater final : public HostUpdating {
public:
    bool isAvailable() const override { return false; }
    bool automaticChecksEnabled() const override { return false; }
    void setAutomaticChecksEnabled(bool) override {}
    void checkForUpdates() override {}
};

}  // namespace velto::host
