#pragma once

#include <functional>

namespace velto::host {

// Three facts about the host that no capture call reveals, as replaceable checks. Each may
// be called from any thread; the desktop's checks query the system with short time-outs and
// hold no lock while they do.
struct SystemHostStateProbe {
    std::function<bool()> screenRecordingGranted;
    std::function<bool()> sessionLocked;
    std::function<bool()> displaysAsleep;

    // Whether input may reach the screen: not locked and the display not asleep. A missing check
    // counts against it, as an unknown lock state does.
    bool screenAvailable() const;
};

}  // namespace velto::host
