#pragma once

#include <functional>
#include <memory>
#include <string>

// Xlib's own types, without its macros.
typedef struct _XDisplay Display;

namespace velto::host {

// One Xlib connection, used by one component thread only. An X error on it never ends the
// process: it is recorded for `trapErrors`, or else logged, through a hook of the connection's
// own that runs before the process-wide error handler, so the host sees its errors whatever
// handler another part of the process (Qt's xcb plugin) has put in place. Losing the connection
// marks it lost instead of exiting.
class X11Connection {
public:
    // None when the display cannot be opened. An empty name means $DISPLAY.
    static std::unique_ptr<X11Connection> open(const std::string& name = {});
    // The process-wide Xlib handlers: a protocol error of a display not routed here is logged,
    // never fatal, and the loss of one of the host's displays never exits the process, while the
    // loss of any other display still goes to the handler that was there before (Qt's, for its
    // own connection). Called at every open, and once more after the QApplication exists, since
    // Qt's plugin installs its own when it connects.
    static void installErrorHandlers();
    // Takes a display opened elsewhere in as one of the host's: its errors are logged through
    // its own hook and its loss goes to its exit handler. Closed through `close`.
    static void adopt(Display* display);
    // Forgets an adopted display, then closes it. In this order: once Xlib has freed it, another
    // thread's XOpenDisplay may get the same address and register it, and a record erased after
    // that would be the new connection's, which would then count as lost. A loss met while
    // closing still never ends the process.
    static void close(Display* display);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    // The server went away; every further request is futile.
    bool isLost() const;
    // Runs the requests of `body`, waits for the server to answer them all, and gives the code
    // of the first X error they caused (0 for none).
    int trapErrors(const std::function<void()>& body);

private:
    explicit X11Connection(Display* display) : display_(display) {}
    Display* display_;
};

}  // namespace velto::host
