#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"

#include <cstdio>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

namespace {

const Log permissionsProbeLog(logsubsystem::host, "desktop");

}  // namespace

bool MutterPermissionsProbe::answers(const char* service, const char* path, const char* interface) {
    if (!connection_ || connection_->isClosed()) connection_ = DBusConnection::open(bus_);
    if (!connection_) return false;
    auto reply = connection_->property(service, path, interface, "Version", callTimeout);
    noteSilence(service, reply.timedOut());
    return static_cast<bool>(reply);
}

void MutterPermissionsProbe::noteSilence(const char* service, bool silent) {
    auto now = std::chrono::steady_clock::now();
    if (silent && !silentSince_) {
        silentSince_ = now;
        permissionsProbeLog.notice(std::string("mutter is not answering yet (") + service +
                                   "); waiting for it before listening");
    } else if (!silent && silentSince_) {
        auto waited = std::chrono::duration<double>(now - *silentSince_).count();
        silentSince_.reset();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", waited);
        permissionsProbeLog.notice(std::string("mutter answers again after ") + seconds + " s of silence");
    }
}

bool MutterPermissionsProbe::screenRecording() {
    return answers(screenCastService, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast");
}

bool MutterPermissionsProbe::accessibility() {
    return answers(remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop",
                   "org.gnome.Mutter.RemoteDesktop");
}

std::optional<std::string> MutterPermissionsProbe::pendingReason() const {
    if (!silentSince_) return std::nullopt;
    return std::string(notAnsweringText);
}

}  // namespace velto::host::mutter
