#include "VeltoHost/Platform/X11/WaylandSession.h"

#include <cstdlib>
#include <string_view>

#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"

namespace velto::host {

bool WaylandSession::isActive() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
}

std::optional<std::string> WaylandSession::refusal() {
    if (!isActive() || DesktopPlatform::mutterAnswers(DBusBus::session())) return std::nullopt;
    return unsupportedText;
}

}  // namespace velto::host
