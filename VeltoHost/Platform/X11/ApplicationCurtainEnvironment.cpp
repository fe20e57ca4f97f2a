// The application's curtain environment on X11.
// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QSettings>

#include "VeltoHost/Settings/HostSettingsFile.h"

#include <X11/Xlib.h>

#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Platform/X11/PrivacyCurtainPanels.h"
#include "VeltoHost/Platform/X11/X11Display.h"

namespace velto::host {

namespace {

bool curtainSettingOn() {
    // Read afresh at every call.
    QSettings settings(hostSettingsFileName(), QSettings::IniFormat);
    return settings.value(PrivacyCurtainEnvironment::settingKey, false).toBool();
}

// Recording: the display opens and XShm answers; control: XTest is there.
bool x11PermissionsGranted() {
    if (!X11Display::screenRecordingWorks()) return false;
    Display* display = X11Display::forThisThread();
    int opcode = 0, event = 0, error = 0;
    return display && XQueryExtension(display, "XTEST", &opcode, &event, &error);
}

}  // namespace

PrivacyCurtainEnvironment PrivacyCurtainEnvironment::application(boost::asio::any_io_executor mainExecutor) {
    PrivacyCurtainEnvironment environment;
    environment.isEnabled = curtainSettingOn;
    environment.makeBackend = [mainExecutor]() -> std::unique_ptr<PrivacyCurtainBackend> {
        return std::make_unique<PrivacyCurtainPanels>(mainExecutor);
    };
    environment.permissionsGranted = x11PermissionsGranted;
    return environment;
}

}  // namespace velto::host
