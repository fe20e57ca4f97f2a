#pragma once

#include <optional>
#include <string>

namespace velto::host {

// X11 capture sees only the X11 windows of a Wayland session. Started in one
// (XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set), the host says so and streams nothing.
struct WaylandSession {
    static bool isActive();
    // The text for the user, or none outside a Wayland session.
    static std::optional<std::string> refusal();
};

}  // namespace velto::host
