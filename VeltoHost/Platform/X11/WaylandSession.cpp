#include "VeltoHost/Platform/X11/WaylandSession.h"

#include <cstdlib>
#include <string_view>

namespace velto::host {

bool WaylandSession::isActive() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
}

std::optional<std::string> WaylandSession::refusal() {
    if (!isActive()) return std::nullopt;
    return "Morrowglint cannot share this desktop: it runs in a Wayland session, where only part of the "
           "desktop could be captured. Log in to an X11 session to use Morrowglint.";
}

}  // namespace velto::host
