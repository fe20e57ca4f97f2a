// The application's curtain environment on X11.
// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QSettings>

#include "VeltoHost/Settings/HostSettingsFile.h"

#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"
#include "VeltoHost/Platform/X11/X11PermissionsProbe.h"

namespace velto::host {

namespace {

bool curtainSettingOn() {
    // Read afresh at every call.
    QSettings settings(hostSettingsFileName(), QSettings::IniFormat);
    return settings.value(PrivacyCurtainEnvironment::settingKey, false).toBool();
}

// Asked from any thread: each thread reads through its own X connection.
bool x11PermissionsGranted() {
    X11PermissionsProbe probe;
    return probe.screenRecording() && probe.accessibility();
}

}  // namespace

PrivacyCurtainEnvironment PrivacyCurtainEnvironment::application(boost::asio::any_io_executor mainExecutor) {
    PrivacyCurtainEnvironment environment;
    environment.isEnabled = curtainSettingOn;
    environment.makeBackend = [mainExecutor]() -> std::unique_ptr<PrivacyCurtainBackend> {
        return std::make_unique<RandRGammaCurtain>(mainExecutor);
    };
    environment.permissionsGranted = x11PermissionsGranted;
    return environment;
}

}  // namespace velto::host
