#include "VeltoCore/Video/FrameRateCounter.h"

#include <algorithm>

namespace velto {

void FrameRateCounter::record(BootClock::time_point at) {
    arrivals_.push_back(at);
    const auto cutoff = at - window_;
    // Only the run of old arrivals at the front goes; a late-recorded older instant after a
    // newer one stays, as it was recorded.
    auto firstKept = std::find_if(arrivals_.begin(), arrivals_.end(), [&](auto t) { return t >= cutoff; });
    if (firstKept != arrivals_.end()) arrivals_.erase(arrivals_.begin(), firstKept);
}

double FrameRateCounter::fps(BootClock::time_point at) const {
    const auto cutoff = at - window_;
    const auto count = std::count_if(arrivals_.begin(), arrivals_.end(), [&](auto t) { return t >= cutoff && t <= at; });
    const double seconds = std::chrono::duration<double>(window_).count();
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

}  // namespace velto
