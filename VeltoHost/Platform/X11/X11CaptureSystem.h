#pragma once

#include "VeltoHost/Capture/CaptureSystem.h"

namespace velto::host {

// The X11 desktop's host state: recording is granted when the X display opens and XShm works;
// locked is the login session's LockedHint (an unreadable state counts as locked); asleep is the
// display's DPMS state.
SystemHostStateProbe x11HostStateProbe();

// Capture of the X11 desktop on $DISPLAY: RandR monitors and XShm pictures, RandR change
// notification, the default PulseAudio sink's monitor for the sound, and `x11HostStateProbe()`.
// Hand it to `makeCaptureFactory`.
CaptureSystem x11CaptureSystem();

}  // namespace velto::host
