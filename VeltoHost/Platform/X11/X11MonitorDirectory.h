#pragma once

#include <optional>
#include <vector>

#include "VeltoCore/Capture/CaptureDisplay.h"

typedef struct _XDisplay Display;

namespace velto::host {

// The one directory of displays on X11: RandR 1.5 monitors. A monitor's identifier is its
// name atom; the main display is the primary monitor, else the one at the root origin, else
// the first; bounds are root-window pixels at scale 1.
struct X11MonitorDirectory {
    // None when RandR 1.5 is missing or the server does not answer.
    static std::optional<std::vector<CaptureDisplay>> list(Display* display);
    // Opens a short-lived connection to $DISPLAY; none when that fails too.
    static std::optional<std::vector<CaptureDisplay>> list();
};

}  // namespace velto::host
