#pragma once

#include <string_view>

namespace velto::host {

// The moments sessions react to: the curtain falls on sleep and lock, capture re-checks its
// display after wake and unlock, and the client is told the new readiness.
enum class HostSystemEvent { willSleep, didWake, screenLocked, screenUnlocked };

std::string_view toString(HostSystemEvent event);

}  // namespace velto::host
