/*
 * Combines the lock and display-sleep checks into one answer, skipping the second once locked.
 */
#include "VeltoHost/Readiness/SystemHostStateProbe.h"

namespace velto::host {

bool SystemHostStateProbe::screenAvailable() const {
    bool locked = sessionLocked ? static_cast<bool>(sessionLocked()) : true;
    return !locked && !(displaysAsleep ? displaysAsleep() : true);
}

}  // namespace velto::host
