#pragma once

#include "VeltoHost/Capture/CaptureSystem.h"

namespace velto::host {

// Capture of the X11 desktop on $DISPLAY: RandR monitors and XShm pictures, RandR change
// notification, the default PulseAudio sink's monitor for the sound, and the system's own
// probe. Hand it to `makeCaptureFactory`.
CaptureSystem x11CaptureSystem();

}  // namespace velto::host
