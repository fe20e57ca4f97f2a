#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"

#include "VeltoHost/Platform/DBus/FileManagerFileViewer.h"
#include "VeltoHost/Platform/Mutter/MutterClipboardBackend.h"
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"
#include "VeltoHost/Platform/Qt/FolderSharingDialogs.h"
#include "VeltoHost/Platform/Qt/QtClipboardBackend.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/WaylandSession.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoHost/Platform/X11/XTestEventPoster.h"

namespace velto::host {

DesktopKind DesktopPlatform::choose(bool waylandSession, bool mutterAnswers) {
    if (!waylandSession) return DesktopKind::x11;
    return mutterAnswers ? DesktopKind::gnomeWayland : DesktopKind::unsupported;
}

bool DesktopPlatform::isWaylandSession() { return WaylandSession::isActive(); }

bool DesktopPlatform::mutterAnswers(const DBusBus& bus) {
    auto connection = DBusConnection::open(bus);
    if (!connection) return false;
    return connection->property(mutter::remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop",
                                "org.gnome.Mutter.RemoteDesktop", "Version") &&
           connection->property(mutter::screenCastService, "/org/gnome/Mutter/ScreenCast",
                                "org.gnome.Mutter.ScreenCast", "Version") &&
           mutter::MutterMonitorDirectory::list(*connection).has_value();
}

DesktopPlatform DesktopPlatform::make(const DBusBus& bus) {
    bool wayland = isWaylandSession();
    DesktopPlatform platform;
    platform.kind = choose(wayland, wayland && mutterAnswers(bus));
    platform.fileViewer = std::make_shared<FileManagerFileViewer>();
    platform.fileAuthorization = [] {
        HostFileAuthorization::Operations operations;
        operations.chooseFolder = [] {
            return chooseFolderWithOpenPanel(HostFileAuthorization::panelTitle, HostFileAuthorization::panelMessage);
        };
        operations.reportFailure = [](std::exception_ptr error) {
            auto text = HostFileAuthorization::failureAlertText(error);
            return showFileSharingAlert(text.title, text.text);
        };
        return std::make_shared<HostFileAuthorization>(std::move(operations));
    };
    switch (platform.kind) {
    case DesktopKind::x11:
        platform.screen = std::make_shared<X11ScreenCaptureBackend>();
        platform.reconfiguration = std::make_shared<RandRDisplayReconfigurationRegistrar>();
        platform.eventPoster = std::make_shared<XTestEventPoster>();
        platform.clipboard = std::make_shared<QtClipboardBackend>();
        break;
    case DesktopKind::gnomeWayland:
        platform.screen = std::make_shared<mutter::MutterScreenCaptureBackend>(bus);
        platform.reconfiguration = std::make_shared<mutter::MutterDisplayReconfigurationRegistrar>(bus);
        platform.eventPoster = std::make_shared<mutter::MutterEventPoster>(bus);
        platform.clipboard = std::make_shared<mutter::MutterClipboardBackend>(bus);
        break;
    case DesktopKind::unsupported: break;
    }
    return platform;
}

std::optional<std::string> DesktopPlatform::refusal() const {
    if (kind != DesktopKind::unsupported) return std::nullopt;
    return WaylandSession::unsupportedText;
}

}  // namespace velto::host
