#include "VeltoHost/Platform/X11/X11Connection.h"

#include <map>
#include <mutex>

#include "VeltoCore/Support/Log.h"

// Last: their macros. Xlibint.h is the extension writers' interface, for a per-display hook
// on every error code.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace velto::host {

namespace {

struct ConnectionRecord {
    bool trapping = false;
    int firstError = 0;
    bool lost = false;
};

std::mutex recordsLock;
std::map<Display*, ConnectionRecord>& records() {
    static std::map<Display*, ConnectionRecord> table;
    return table;
}
// The process-wide loss handler found in place when the host put its own back: it still gets
// the loss of every display that is not the host's. Guarded by `recordsLock`.
XIOErrorHandler othersLoss = nullptr;

const Log& x11ConnectionLog() {
    static const Log instance(logsubsystem::host, "x11");
    return instance;
}

void logError(int code, int request, int minor) {
    x11ConnectionLog().error("X error " + std::to_string(code) + " on request " + std::to_string(request) + "." +
                             std::to_string(minor));
}

// Runs inside Xlib with the display locked: no X calls here.
Bool routeError(Display* display, XErrorEvent* event, xError*) {
    bool logIt = false;
    {
        std::lock_guard lock(recordsLock);
        auto found = records().find(display);
        if (found != records().end() && found->second.trapping) {
            if (found->second.firstError == 0) found->second.firstError = event->error_code;
        } else {
            logIt = true;
        }
    }
    if (logIt) logError(event->error_code, event->request_code, event->minor_code);
    // Handled: the process-wide handler never sees it.
    return False;
}

// Only displays the host did not route reach this, before Qt replaces it.
int logUnrouted(Display*, XErrorEvent* event) {
    logError(event->error_code, event->request_code, event->minor_code);
    return 0;
}

// The display this thread is closing: no longer in the records (its address may be another
// connection's as soon as Xlib frees it), yet still the host's if the server goes meanwhile.
thread_local Display* closingHere = nullptr;

int onLoss(Display* display) {
    // Returning lets the display's exit handler decide, which never exits.
    if (display == closingHere) return 0;
    XIOErrorHandler others = nullptr;
    {
        std::lock_guard lock(recordsLock);
        auto found = records().find(display);
        if (found != records().end()) {
            found->second.lost = true;
            // Returning lets the display's exit handler decide, which never exits.
            return 0;
        }
        others = othersLoss;
    }
    return others ? others(display) : 0;
}

// Returning lets Xlib mark the connection dead instead of exiting.
void keepRunning(Display* display, void*) {
    std::lock_guard lock(recordsLock);
    auto found = records().find(display);
    if (found != records().end()) found->second.lost = true;
}

void route(Display* display) {
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, routeError);
}

}  // namespace

void X11Connection::installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(logUnrouted); });
    std::lock_guard lock(recordsLock);
    XIOErrorHandler previous = XSetIOErrorHandler(onLoss);
    if (previous != onLoss) othersLoss = previous;
}

void X11Connection::adopt(Display* display) {
    installErrorHandlers();
    route(display);
    std::lock_guard lock(recordsLock);
    records()[display] = ConnectionRecord{};
}

void X11Connection::close(Display* display) {
    {
        std::lock_guard lock(recordsLock);
        records().erase(display);
    }
    closingHere = display;
    XCloseDisplay(display);
    closingHere = nullptr;
}

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
    installErrorHandlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, keepRunning, nullptr);
    adopt(display);
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() { close(display_); }

bool X11Connection::isLost() const {
    std::lock_guard lock(recordsLock);
    auto found = records().find(display_);
    return found == records().end() || found->second.lost;
}

int X11Connection::trapErrors(const std::function<void()>& body) {
    {
        std::lock_guard lock(recordsLock);
        auto& record = records()[display_];
        record.trapping = true;
        record.firstError = 0;
    }
    body();
    XSync(display_, False);
    std::lock_guard lock(recordsLock);
    auto& record = records()[display_];
    record.trapping = false;
    return record.firstError;
}

}  // namespace velto::host
