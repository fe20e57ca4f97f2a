#include "VeltoHost/Platform/X11/X11Connection.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include "VeltoCore/Support/Log.h"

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

const Log& x11ConnectionLog() {
    static const Log instance(logsubsystem::host, "x11");
    return instance;
}

int recordError(Display* display, XErrorEvent* event) {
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
    if (logIt) {
        x11ConnectionLog().error("X error " + std::to_string(event->error_code) + " on request " +
                                 std::to_string(event->request_code) + "." +
                                 std::to_string(event->minor_code));
    }
    return 0;
}

int markLost(Display* display) {
    std::lock_guard lock(recordsLock);
    auto found = records().find(display);
    if (found != records().end()) found->second.lost = true;
    return 0;
}

// Returning lets Xlib mark the connection dead instead of exiting.
void keepRunning(Display* display, void*) { markLost(display); }

}  // namespace

void X11Connection::installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(markLost);
    });
}

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
    installErrorHandlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, keepRunning, nullptr);
    {
        std::lock_guard lock(recordsLock);
        records()[display] = ConnectionRecord{};
    }
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
    std::lock_guard lock(recordsLock);
    records().erase(display_);
}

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
