/*
 * A small value type that pairs the phase of the signalling link with a wait time, built through
 * named factories, compared by value and printed as text. The factory for backing off takes the
 * wait from its caller; the others set it to zero, so two values of such a phase compare equal.
 */
#pragma once

#include <chrono>
#include <ostream>

namespace velto {

// The signalling link's state. `delay` is the wait before the next attempt while backing off.
struct CloudLinkState {
    enum class Case { backingOff, stopped, connecting, connected, unauthorized };

    Case state = Case::stopped;
    std::chrono::nanoseconds delay{0};

    static CloudLinkState backingOff(std::chrono::nanoseconds delay) { return {Case::backingOff, delay}; }
    static CloudLinkState stopped() { return {Case::stopped, {}}; }
    static CloudLinkState connecting() { return {Case::connecting, {}}; }
    static CloudLinkState connected() { return {Case::connected, {}}; }
    static CloudLinkState unauthorized() { return {Case::unauthorized, {}}; }

    friend bool operator==(const CloudLinkState&, const CloudLinkState&) = default;
};

// The wait is printed in seconds as a floating-point number: 1500 ms gives "backingOff(1.5 s)".
inline std::ostream& operator<<(std::ostream& out, const CloudLinkState& state) {
    switch (state.state) {
        case CloudLinkState::Case::backingOff:
            return out << "backingOff(" << std::chrono::duration<double>(state.delay).count() << " s)";
        case CloudLinkState::Case::stopped: return out << "stopped";
        case CloudLinkState::Case::connecting: return out << "connecting";
        case CloudLinkState::Case::connected: return out << "connected";
        case CloudLinkState::Case::unauthorized: return out << "unauthorized";
    }
    // Reached only when the state holds a value outside the enumeration.
    return out;
}

}  // namespace velto
