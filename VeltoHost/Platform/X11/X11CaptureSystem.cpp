/*
 * Puts together the X11 host's capture system from its screen, audio and display-change parts and
 * a probe of the host's state.
 */
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"

#include "VeltoHost/Platform/Login/LoginSession.h"
#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/X11Display.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"

namespace velto::host {

SystemHostStateProbe x11HostStateProbe() {
    // A display that cannot be reached counts as asleep.
    return {X11Display::screenRecordingWorks, LoginSession::systemLocked,
            [] { return X11Display::displayAsleep().value_or(true); }};
}

// Each call makes new parts, yet display-change registrations still meet in one process-wide
// watcher, since the registrar keeps no state of its own.
CaptureSystem x11CaptureSystem() {
    CaptureSystem system;
    system.screen = std::make_shared<X11ScreenCaptureBackend>();
    system.audio = std::make_shared<PulseAudioDisplayAudioBackend>();
    system.registrar = std::make_shared<RandRDisplayReconfigurationRegistrar>();
    system.probe = x11HostStateProbe();
    return system;
}

}  // namespace velto::host
