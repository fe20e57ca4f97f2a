#pragma once

#include "VeltoHost/Input/SystemInputEvent.h"

namespace velto::host {

// The seam to the system's input event stream. Called from the session's executor and from the
// main thread; implementations serialise their own calls.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    // Whether the event reached the system; a refused event changes nothing there.
    virtual bool post(const SystemInputEvent& event) = 0;
};

}  // namespace velto::host
