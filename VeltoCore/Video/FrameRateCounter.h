#pragma once

#include <chrono>
#include <vector>

#include "VeltoCore/Support/BootClock.h"

namespace velto {

// Frames per second over a sliding window of boot-clock instants. A plain value: one owner
// records and asks; sharing it between threads needs the owner's lock.
class FrameRateCounter {
public:
    explicit FrameRateCounter(std::chrono::nanoseconds window) : window_(window) {}

    // Records one arrival and drops the arrivals that have left the window before it.
    void record(BootClock::time_point at);
    // Frames per second in the window that ends at `at`.
    double fps(BootClock::time_point at) const;

    std::chrono::nanoseconds window() const { return window_; }
    const std::vector<BootClock::time_point>& arrivals() const { return arrivals_; }

private:
    std::chrono::nanoseconds window_;
    std::vector<BootClock::time_point> arrivals_;
};

}  // namespace velto
