#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"

#include "VeltoHost/Platform/Login/LoginSession.h"
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"
#include "VeltoHost/Platform/Mutter/MutterStateProbe.h"
#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"

namespace velto::host {

CaptureSystem mutterCaptureSystem(const DBusBus& bus, std::chrono::milliseconds answerWait) {
    CaptureSystem system;
    system.screen = std::make_shared<mutter::MutterScreenCaptureBackend>(bus, answerWait);
    system.audio = std::make_shared<PulseAudioDisplayAudioBackend>();
    system.registrar = std::make_shared<mutter::MutterDisplayReconfigurationRegistrar>(bus);
    // One probe per capture system: one kept connection, and mutter's last known answers.
    auto probe = std::make_shared<mutter::MutterStateProbe>(bus);
    system.probe.screenRecordingGranted = [probe] { return probe->screenRecordingGranted(); };
    system.probe.sessionLocked = LoginSession::systemLocked;
    system.probe.displaysAsleep = [probe] { return probe->displaysAsleep(); };
    return system;
}

}  // namespace velto::host
