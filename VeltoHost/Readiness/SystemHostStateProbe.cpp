#include "VeltoHost/Readiness/SystemHostStateProbe.h"

#include "VeltoHost/Platform/Login/LoginSession.h"
#include "VeltoHost/Platform/X11/X11Display.h"

namespace velto::host {

namespace {

// Fails closed: a lock state that cannot be read counts as locked.
bool loginSessionLocked() { return LoginSession::system().lockState() != LoginLockState::unlocked; }

// A display that cannot be reached counts as asleep.
bool displayAsleep() { return X11Display::displayAsleep().value_or(true); }

}  // namespace

SystemHostStateProbe SystemHostStateProbe::systemDefaults() {
    return {X11Display::screenRecordingWorks, loginSessionLocked, displayAsleep};
}

bool SystemHostStateProbe::screenAvailable() const {
    bool locked = sessionLocked ? sessionLocked() : loginSessionLocked();
    return !locked && !(displaysAsleep ? displaysAsleep() : displayAsleep());
}

bool SystemHostStateProbe::isScreenAvailable() { return !loginSessionLocked() && !displayAsleep(); }

}  // namespace velto::host
