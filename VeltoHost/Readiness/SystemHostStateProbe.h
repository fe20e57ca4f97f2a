#pragma once

#include <functional>

namespace velto::host {

// Three facts about the host that no capture call reveals, as replaceable checks. Each may
// be called from any thread; the defaults query the system with short time-outs and hold no
// lock while they do.
struct SystemHostStateProbe {
    std::function<bool()> screenRecordingGranted;
    std::function<bool()> sessionLocked;
    std::function<bool()> displaysAsleep;

    // Recording: the X display opens and XShm works. Locked: the login session's LockedHint;
    // a lock state that cannot be read counts as locked. Asleep: the display's DPMS state.
    static SystemHostStateProbe systemDefaults();

    // `isScreenAvailable()` by these checks; a missing check asks the system.
    bool screenAvailable() const;

    // Whether input may reach the screen: not locked (an unknown state counts as locked) and
    // the display not asleep. Reads the system directly, not through a probe.
    static bool isScreenAvailable();
};

}  // namespace velto::host
