#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"

#include <glib.h>

#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"
#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"

namespace velto::host {

namespace {

// mutter's power-save mode: 0 is on; standby, suspend and off are asleep. A mode that cannot be
// read counts as asleep, as on X11.
bool mutterDisplaysAsleep(const DBusBus& bus) {
    auto connection = DBusConnection::open(bus);
    if (!connection) return true;
    auto reply = connection->property(mutter::displayConfigService, "/org/gnome/Mutter/DisplayConfig",
                                      "org.gnome.Mutter.DisplayConfig", "PowerSaveMode");
    if (!reply || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_INT32)) return true;
    return g_variant_get_int32(reply.value.get()) != 0;
}

}  // namespace

CaptureSystem mutterCaptureSystem(const DBusBus& bus) {
    CaptureSystem system;
    system.screen = std::make_shared<mutter::MutterScreenCaptureBackend>(bus);
    system.audio = std::make_shared<PulseAudioDisplayAudioBackend>();
    system.registrar = std::make_shared<mutter::MutterDisplayReconfigurationRegistrar>(bus);
    system.probe.screenRecordingGranted = [bus] { return DesktopPlatform::mutterAnswers(bus); };
    system.probe.sessionLocked = SystemHostStateProbe::systemDefaults().sessionLocked;
    system.probe.displaysAsleep = [bus] { return mutterDisplaysAsleep(bus); };
    return system;
}

}  // namespace velto::host
