#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "VeltoHost/Capture/GrabPacing.h"

namespace velto::host {

// One frame clock for the displays of a desktop canvas, so that they grab on the same tick and
// the canvas composes once per tick, as soon as the displays that grabbed have delivered.
// Display streams that each kept a clock of their own, and a canvas that composed on a third,
// settled into a fixed phase in which a display's frame came just after the canvas frame and
// waited a whole interval for the next.
//
// A tick opens when the first display with a change may grab (ticks keep to the rate as
// GrabAllowance paces one display); other displays with a change join it within
// `joinWindow`, and later ones wait for the next tick. The canvas composes the tick once every
// display that joined has delivered its frame, and then the tick takes no one more.
// Times are nanoseconds of the monotonic clock (steady_clock since its epoch), the clock of
// capture samples. Used from the displays' threads and the canvas at once.
class CanvasGrabClock {
public:
    using Time = std::chrono::nanoseconds;

    CanvasGrabClock(std::size_t displays, Time interval);

    // A display (its index in the layout) with a change at `now`, which it has held for
    // `heldFor`: whether it grabs now, in the tick that it opens or joins. At most one grab per
    // display and tick.
    bool tryGrab(std::size_t display, Time now, Time heldFor = Time::zero());
    // A display that took its place in a tick finds nothing of its own to grab after all: the
    // canvas no longer waits for it.
    void withdraw(std::size_t display);
    // When the next tick may open: a display refused a grab asks again then.
    Time nextTick() const;
    // Whether `display` started a grab after `deliveredAt`, when its newest delivered frame was
    // grabbed: a frame of it is on its way.
    bool grabInFlight(std::size_t display, Time deliveredAt) const;
    // The canvas would compose at `now`: yes once per tick (a tick of its own when no display
    // opened one, for displays that do not grab by this clock), and the tick then closes.
    bool tryCompose(Time now);

    Time interval() const { return interval_; }
    // How long after a tick opened a display may still join it.
    Time joinWindow() const { return joinWindow_; }

private:
    void openLocked(Time now, Time heldFor);

    const Time interval_;
    const Time joinWindow_;
    mutable std::mutex lock_;
    // Ticks are paced as the grabs of one display are.
    GrabAllowance<Time> allowance_;
    Time tickStart_ = Time::min();
    std::uint64_t tick_ = 0;
    // The tick is open: grabbed in and not composed yet.
    bool open_ = false;
    struct Display {
        std::uint64_t tick = 0;
        Time grabbedAt = Time::min();
    };
    std::vector<Display> displays_;
};

}  // namespace velto::host
