/*
 * Gives each system event a fixed text equal to its enumerator's name, with "unknown" for a value
 * outside the enum.
 */
#include "VeltoHost/System/HostSystemEvent.h"

namespace velto::host {

std::string_view toString(HostSystemEvent event) {
    switch (event) {
    case HostSystemEvent::willSleep: return "willSleep";
    case HostSystemEvent::didWake: return "didWake";
    case HostSystemEvent::screenLocked: return "screenLocked";
    case HostSystemEvent::screenUnlocked: return "screenUnlocked";
    }
    return "unknown";
}

}  // namespace velto::host
