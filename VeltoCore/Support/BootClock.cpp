/*
 * Reads the boot clock as one nanosecond count and supplies a shared source for it.
 */
#include "VeltoCore/Support/BootClock.h"

#include <time.h>

namespace velto {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

BootClockSource& systemBootClock() {
    // Built on the first call; C++ makes that initialisation thread-safe.
    static SystemClockSource<BootClock> clock;
    return clock;
}

}  // namespace velto
