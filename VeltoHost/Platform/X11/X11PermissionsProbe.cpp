/*
 * Answers each permission question by asking the X server whether it can do the job; without a
 * display, control counts as not possible.
 */
#include "VeltoHost/Platform/X11/X11PermissionsProbe.h"

#include <X11/Xlib.h>

#include "VeltoHost/Platform/X11/X11Display.h"

namespace velto::host {

bool X11PermissionsProbe::screenRecording() { return X11Display::screenRecordingWorks(); }

bool X11PermissionsProbe::accessibility() {
    Display* display = X11Display::forThisThread();
    int opcode = 0, event = 0, error = 0;
    return display && XQueryExtension(display, "XTEST", &opcode, &event, &error);
}

}  // namespace velto::host
