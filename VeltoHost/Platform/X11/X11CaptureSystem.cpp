#include "VeltoHost/Platform/X11/X11CaptureSystem.h"

#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"

namespace velto::host {

CaptureSystem x11CaptureSystem() {
    CaptureSystem system;
    system.screen = std::make_shared<X11ScreenCaptureBackend>();
    system.audio = std::make_shared<PulseAudioDisplayAudioBackend>();
    system.registrar = std::make_shared<RandRDisplayReconfigurationRegistrar>();
    system.probe = SystemHostStateProbe::systemDefaults();
    return system;
}

}  // namespace velto::host
