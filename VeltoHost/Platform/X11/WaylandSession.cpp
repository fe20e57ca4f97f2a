/*
 * Tells a Wayland session from the environment; either variable is enough, and an empty
 * WAYLAND_DISPLAY counts as unset.
 */
#include "VeltoHost/Platform/X11/WaylandSession.h"

#include <cstdlib>
#include <string_view>

namespace velto::host {

bool WaylandSession::isActive() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
}

}  // namespace velto::host
