/*
 * Gives each thread its own X connection, kept in a thread-local record, and answers from it
 * whether recording can work and whether the display sleeps. A loss is only noted in `broken` by
 * the exit handler; the next `forThisThread` closes the dead connection and opens a new one. Both
 * queries read `broken` after their requests, because answers from a connection lost midway mean
 * nothing.
 */
#include "VeltoHost/Platform/X11/X11Display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/dpms.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/X11/X11Connection.h"

namespace velto::host {

namespace {

const Log x11Log(logsubsystem::host, "display");

struct ThreadConnection {
    Display* display = nullptr;
    bool broken = false;
    // Not reset by `close`, so a reconnect shows: 1 after the first open, 2 after reopening.
    std::uint64_t generation = 0;

    ~ThreadConnection() {
        // XCloseDisplay on a broken connection is safe: Xlib only frees its memory then.
        if (display) close();
    }
    void close() {
        X11Connection::close(display);
        display = nullptr;
        // A loss met while closing was this connection's, not the next one's.
        broken = false;
    }
};

thread_local ThreadConnection connection;

// Called instead of exit() when a connection fails.
void onConnectionLost(Display* display, void*) {
    if (connection.display == display) connection.broken = true;
    x11Log.error("X connection lost");
}

}  // namespace

// The pointer holds only until this thread's next call, which may close a lost connection and
// return another.
Display* X11Display::forThisThread() {
    if (connection.display && connection.broken) {
        connection.close();
        connection.broken = false;
    }
    if (!connection.display) {
        X11Connection::installErrorHandlers();
        connection.display = XOpenDisplay(nullptr);
        if (!connection.display) return nullptr;
        ++connection.generation;
        XSetIOErrorExitHandler(connection.display, onConnectionLost, nullptr);
        X11Connection::adopt(connection.display);
    }
    return connection.display;
}

std::uint64_t X11Display::generationForThisThread() { return connection.generation; }

bool X11Display::screenRecordingWorks() {
    Display* display = forThisThread();
    if (!display) return false;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    return XShmQueryExtension(display) && XShmQueryVersion(display, &major, &minor, &pixmaps) && !connection.broken;
}

std::optional<bool> X11Display::displayAsleep() {
    Display* display = forThisThread();
    if (!display) return std::nullopt;
    int event = 0, error = 0;
    if (!DPMSQueryExtension(display, &event, &error) || !DPMSCapable(display)) {
        // A live display without DPMS counts as awake; a failure through loss is unknown.
        return connection.broken ? std::nullopt : std::optional<bool>(false);
    }
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled) || connection.broken) return std::nullopt;
    return enabled && level != DPMSModeOn;
}

}  // namespace velto::host
