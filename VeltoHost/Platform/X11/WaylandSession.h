#pragma once

namespace velto::host {

// X11 capture sees only the XWayland windows of a Wayland session. Started in one
// (XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set), the host serves it through mutter's
// remote-desktop API when it is GNOME's (DesktopPlatform); on any other Wayland desktop it says
// so and streams nothing.
struct WaylandSession {
    static constexpr const char* unsupportedText =
        "This desktop is not supported yet: Morrowglint serves X11 sessions and GNOME on Wayland, and this is "
        "another Wayland desktop, where only part of the screen could be shared. Log in to a GNOME or an X11 "
        "session to use Morrowglint.";

    static bool isActive();
};

}  // namespace velto::host
