#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"

#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

bool MutterPermissionsProbe::answers(const char* service, const char* path, const char* interface) {
    if (!connection_ || connection_->isClosed()) connection_ = DBusConnection::open(bus_);
    if (!connection_) return false;
    return static_cast<bool>(connection_->property(service, path, interface, "Version", callTimeout));
}

bool MutterPermissionsProbe::screenRecording() {
    return answers(screenCastService, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast");
}

bool MutterPermissionsProbe::accessibility() {
    return answers(remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop",
                   "org.gnome.Mutter.RemoteDesktop");
}

}  // namespace velto::host::mutter
