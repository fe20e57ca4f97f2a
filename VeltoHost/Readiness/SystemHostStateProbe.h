#pragma once

#include <functional>

namespace velto::host {

// The login session's screen lock as the host knows it. A state that cannot be read (no login
// manager) counts as locked, so that input fails closed, but is told as unknown. Made from a
// Boolean, it is that known state.
class SessionLock {
public:
    enum class State { unlocked, locked, unknown };

    SessionLock(bool locked) : state_(locked ? State::locked : State::unlocked) {}  // NOLINT: a check's answer
    SessionLock(State state) : state_(state) {}                                     // NOLINT

    State state() const { return state_; }
    bool isUnknown() const { return state_ == State::unknown; }
    // Locked, or not known to be unlocked.
    explicit operator bool() const { return state_ != State::unlocked; }

    friend bool operator==(const SessionLock&, const SessionLock&) = default;

private:
    State state_;
};

// Three facts about the host that no capture call reveals, as replaceable checks. Each may
// be called from any thread; the desktop's checks query the system with short time-outs and
// hold no lock while they do.
struct SystemHostStateProbe {
    std::function<bool()> screenRecordingGranted;
    std::function<SessionLock()> sessionLocked;
    std::function<bool()> displaysAsleep;

    // Whether input may reach the screen: not locked and the display not asleep. A missing check
    // counts against it, as an unknown lock state does.
    bool screenAvailable() const;
};

}  // namespace velto::host
