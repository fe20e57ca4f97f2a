#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Clipboard/ClipboardBackend.h"
#include "VeltoHost/App/PermissionsProbe.h"
#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"
#include "VeltoHost/Capture/ScreenCaptureBackend.h"
#include "VeltoHost/Files/FileViewer.h"
#include "VeltoHost/Files/HostFileAuthorization.h"
#include "VeltoHost/Input/EventPoster.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

enum class DesktopKind { x11, gnomeWayland, unsupported };

// What tells, at once, which desktop this is: never an answer of the compositor itself, which
// may be busy for many seconds at login.
struct DesktopSigns {
    bool waylandSession = false;
    // Mutter's remote-desktop, screen-cast and display-configuration names each have an owner
    // on the session bus or can be started there.
    bool mutterOnBus = false;
    // XDG_CURRENT_DESKTOP or XDG_SESSION_DESKTOP names GNOME.
    bool gnomeSession = false;
};

// The desktop's capture, input, clipboard and file-sharing services, chosen once at start from
// the session type: X11 when the session is X11; mutter's remote-desktop API when the session is
// Wayland and GNOME's (mutter's names are on the bus, or the session says GNOME), however slowly
// mutter answers; otherwise nothing, and the host says that this desktop is not supported rather
// than stream a partial picture (on Wayland, X11 capture sees only XWayland windows).
struct DesktopPlatform {
    DesktopKind kind = DesktopKind::unsupported;
    std::shared_ptr<ScreenCaptureBackend> screen;
    std::shared_ptr<DisplayReconfigurationRegistrar> reconfiguration;
    std::shared_ptr<EventPoster> eventPoster;
    std::shared_ptr<ClipboardBackend> clipboard;
    // Whether the host may record and control this desktop; none where it serves nothing.
    std::shared_ptr<PermissionsProbe> permissions;
    // The file manager that shows received files, and folder sharing with its chooser and alert
    // (Qt dialogs); the same on every desktop.
    std::shared_ptr<FileViewer> fileViewer;
    std::function<std::shared_ptr<HostFileAuthorization>()> fileAuthorization;

    // The privacy curtain dims monitors through X11; a Wayland session has none yet.
    bool curtainAvailable() const { return kind == DesktopKind::x11; }

    static constexpr const char* curtainUnavailable = "curtain unavailable";

    // The choice itself.
    static DesktopKind choose(const DesktopSigns& signs);
    // This process's session: XDG_SESSION_TYPE "wayland" or WAYLAND_DISPLAY set.
    static bool isWaylandSession();
    // Whether one of these colon-separated desktop names is GNOME (any case).
    static bool namesGnome(std::string_view currentDesktop, std::string_view sessionDesktop);
    // Whether the bus itself knows mutter's three names (owned or activatable); asks the bus
    // daemon, never mutter.
    static bool mutterOnBus(const DBusBus& bus);
    // This process's signs, for Wayland from `bus`.
    static DesktopSigns signs(const DBusBus& bus);

    // The services of this process's desktop; for Wayland, mutter's on `bus`.
    static DesktopPlatform make(const DBusBus& bus = DBusBus::session());
    // The text for the user when this desktop cannot be served; none when it can.
    std::optional<std::string> refusal() const;
};

}  // namespace velto::host
