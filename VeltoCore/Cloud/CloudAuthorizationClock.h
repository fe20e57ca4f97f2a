#pragma once

#include "VeltoCore/Support/BootClock.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// A wall-clock date and a boot-clock instant taken at one moment. Dates derived from it follow
// the boot clock, which keeps counting through sleep and ignores later wall-clock changes.
struct CloudAuthorizationClock {
    SystemTime date;
    BootClock::time_point instant;

    SystemTime now(BootClock::time_point at) const {
        return date + std::chrono::duration_cast<SystemTime::duration>(at - instant);
    }
};

}  // namespace velto
