/*
 * Decides under one lock which displays may grab in the current tick and when the canvas may
 * compose it. Opening a tick advances its number, joining stamps that number on the display, and
 * composing closes the tick to further joins.
 */
#include "VeltoHost/Capture/CanvasGrabClock.h"

#include <algorithm>

namespace velto::host {

namespace {
// Displays drawn together report their changes within a millisecond or two of each other.
constexpr std::chrono::milliseconds longestJoinWindow{4};
}  // namespace

// An interval of 8 ms gives a window of 2 ms; from 16 ms up it stays at 4 ms.
CanvasGrabClock::CanvasGrabClock(std::size_t displays, Time interval)
    : interval_(interval),
      joinWindow_(std::min<Time>(longestJoinWindow, interval / 4)),
      displays_(displays) {}

void CanvasGrabClock::openLocked(Time now, Time heldFor) {
    allowance_.grabbed(now, interval_, heldFor);
    tickStart_ = now;
    ++tick_;
    open_ = true;
}

bool CanvasGrabClock::tryGrab(std::size_t display, Time now, Time heldFor) {
    std::lock_guard guard(lock_);
    if (display >= displays_.size()) return false;
    auto& entry = displays_[display];
    if (now >= allowance_.earliest) {
        openLocked(now, heldFor);
    } else if (!open_ || entry.tick == tick_ || now - tickStart_ > joinWindow_) {
        return false;
    }
    entry.tick = tick_;
    entry.grabbedAt = now;
    return true;
}

void CanvasGrabClock::withdraw(std::size_t display) {
    std::lock_guard guard(lock_);
    // The earliest possible time is later than no delivery, so grabInFlight() turns false.
    if (display < displays_.size()) displays_[display].grabbedAt = Time::min();
}

CanvasGrabClock::Time CanvasGrabClock::nextTick() const {
    std::lock_guard guard(lock_);
    return allowance_.earliest;
}

bool CanvasGrabClock::grabInFlight(std::size_t display, Time deliveredAt) const {
    std::lock_guard guard(lock_);
    return display < displays_.size() && displays_[display].grabbedAt > deliveredAt;
}

bool CanvasGrabClock::tryCompose(Time now) {
    std::lock_guard guard(lock_);
    if (!open_) {
        if (now < allowance_.earliest) return false;
        openLocked(now, Time::zero());
    }
    open_ = false;
    return true;
}

}  // namespace velto::host
