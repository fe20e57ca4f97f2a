#pragma once

#include <algorithm>
#include <chrono>

namespace velto::host {

// When a grabbing capture may take its next picture after taking one at `grabTime`, at most one
// picture per `interval` on average. The allowance keeps to the frame clock that the previous
// one set instead of restarting at each grab: a change that comes a little early for the
// interval (a program drawing at its own 60 Hz against ours) is taken at once rather than held
// back by up to a whole interval. It is never sooner than half an interval after this grab, so
// a grab after a still spell can be followed by at most one early one before the clock holds.
// The times are steady_clock time points, or durations from one origin.
template <class Time, class Duration>
Time nextGrabAllowed(Time previousAllowed, Time grabTime, Duration interval) {
    return std::max<Time>(previousAllowed + interval, grabTime + interval / 2);
}

}  // namespace velto::host
