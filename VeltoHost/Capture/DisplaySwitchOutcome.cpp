/*
 * Turns a switch outcome into one line of log text. The visit has one lambda per case and no
 * catch-all, so a new case does not compile until it has its text here.
 */
#include "VeltoHost/Capture/DisplaySwitchOutcome.h"

#include "VeltoCore/Support/Overloaded.h"

namespace velto::host {

std::string DisplaySwitchOutcome::description() const {
    // Each lambda must return std::string, as std::visit needs one common result type; hence the
    // explicit string in the last one.
    return std::visit(
        Overloaded{
            [](const Switched& c) { return "switched to display " + std::to_string(c.displayID); },
            [](const AlreadyActive& c) { return "display " + std::to_string(c.displayID) + " already active"; },
            [](const Unavailable& c) { return "display " + std::to_string(c.displayID) + " unavailable"; },
            [](const Failed& c) { return "switch to display " + std::to_string(c.displayID) + " failed: " + c.message; },
            [](const NotRunning&) { return std::string("capture not running"); },
        },
        value_);
}

}  // namespace velto::host
