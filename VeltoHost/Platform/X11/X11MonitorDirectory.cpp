/*
 * Lists the monitors of an X screen as capture displays, cut to the root window, with one of them
 * marked as main. The list is built in one pass over RandR's monitors, and the main display is
 * settled afterwards. A failed query gives none, while a screen without monitors gives an empty
 * list.
 */
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "VeltoHost/Platform/X11/X11Connection.h"

namespace velto::host {

std::optional<std::vector<CaptureDisplay>> X11MonitorDirectory::list(Display* display) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Version 1.4 is refused, while 1.5 and 2.0 pass.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        return std::nullopt;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    // A null list with a count of 0 is read as no monitors; with another count it is a failure.
    if (!monitors) return count == 0 ? std::optional(std::vector<CaptureDisplay>{}) : std::nullopt;

    // Monitors set by hand keep their rectangle when the screen shrinks: only the part inside
    // the root window can be captured.
    Window rootReturn = 0;
    int rootX = 0, rootY = 0;
    unsigned rootWidth = 0, rootHeight = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, DefaultRootWindow(display), &rootReturn, &rootX, &rootY, &rootWidth, &rootHeight, &border,
                      &depth)) {
        XRRFreeMonitors(monitors);
        return std::nullopt;
    }
    std::vector<CaptureDisplay> displays;
    int mainIndex = -1;
    for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        // A monitor at x = -100 that is 1920 wide becomes left 0, right 1820, so its width is
        // 1820. X11ScreenStream::start compares these cut bounds with a fresh list, so both must
        // be cut in the same way.
        const long left = std::max<long>(m.x, 0);
        const long top = std::max<long>(m.y, 0);
        const long right = std::min<long>(static_cast<long>(m.x) + m.width, rootWidth);
        const long bottom = std::min<long>(static_cast<long>(m.y) + m.height, rootHeight);
        if (right - left < 1 || bottom - top < 1) continue;
        // The index counts the displays kept, not RandR's monitors, because monitors wholly
        // outside the root window were skipped. The first primary one wins.
        if (m.primary && mainIndex < 0) mainIndex = static_cast<int>(displays.size());
        displays.push_back(CaptureDisplay{static_cast<std::uint32_t>(m.name), right - left, bottom - top, false,
                                          DesktopRect{static_cast<double>(left), static_cast<double>(top),
                                                      static_cast<double>(right - left),
                                                      static_cast<double>(bottom - top)}});
    }
    XRRFreeMonitors(monitors);
    // With no primary monitor kept, the one at the root origin is taken, and failing that the
    // first, so a list that is not empty has exactly one main display.
    if (mainIndex < 0) {
        for (std::size_t i = 0; i < displays.size(); ++i) {
            if (displays[i].bounds.x == 0 && displays[i].bounds.y == 0) {
                mainIndex = static_cast<int>(i);
                break;
            }
        }
    }
    if (mainIndex < 0 && !displays.empty()) mainIndex = 0;
    if (mainIndex >= 0) displays[static_cast<std::size_t>(mainIndex)].isMain = true;
    return displays;
}

std::optional<std::vector<CaptureDisplay>> X11MonitorDirectory::list() {
    auto connection = X11Connection::open();
    if (!connection) return std::nullopt;
    return list(connection->display());
}

}  // namespace velto::host
