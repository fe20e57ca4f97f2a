#pragma once

#include <algorithm>
#include <chrono>

namespace velto::host {

// When a grabbing capture may take its next picture: one picture per interval on average and
// at most one more a second, never two less than half an interval apart.
//
// The allowance keeps to the frame clock that earlier grabs set instead of restarting at each
// grab, so that a change that comes a little early for the interval (a program drawing at its
// own 60 Hz against ours) is taken at once rather than held back by up to a whole interval.
// That clock alone would hold a program that draws at our own rate, and happened to start just
// before a tick, back by the same amount at every drawing for as long as it draws. So a change
// that had to wait moves the clock back by half its wait, out of a credit of one interval per
// second (full at the start): such a wait dies out within a few drawings.
// The times are steady_clock time points, or durations from one origin.
template <class Time>
struct GrabAllowance {
    // No grab before this; the first may come at once.
    Time earliest{};

    // `heldFor`: how long the first change this grab took in waited for the allowance.
    template <class Duration>
    void grabbed(Time grabTime, Duration interval, Duration heldFor = Duration{}) {
        using Span = decltype(grabTime - grabTime);
        const Span period = std::chrono::duration_cast<Span>(interval);
        if (lastGrab_ == Time{}) {
            credit_ = period;
        } else {
            // A second refills the whole credit; counting no further keeps the product in range
            // after a long still spell.
            const Span second = std::chrono::seconds(1);
            const Span elapsed = std::min<Span>(grabTime - lastGrab_, second);
            credit_ = std::min<Span>(period, credit_ + elapsed * period.count() / second.count());
        }
        lastGrab_ = grabTime;
        const Span givenBack = std::min<Span>(credit_, std::chrono::duration_cast<Span>(heldFor) / 2);
        credit_ -= givenBack;
        earliest = std::max<Time>(earliest + period - givenBack, grabTime + period / 2);
    }

private:
    Time lastGrab_{};
    decltype(Time{} - Time{}) credit_{};
};

}  // namespace velto::host
