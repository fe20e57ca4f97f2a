#pragma once

#include <functional>
#include <memory>
#include <string>

// Xlib's own types, without its macros.
typedef struct _XDisplay Display;

namespace velto::host {

// One Xlib connection, used by one component thread only. Opening any connection installs the
// process's X error handlers once: an X error never ends the process (it is recorded for the
// connection that caused it, or logged), and losing the connection marks it lost instead of
// exiting. Requests whose failure matters run inside `trapErrors`.
class X11Connection {
public:
    // None when the display cannot be opened. An empty name means $DISPLAY.
    static std::unique_ptr<X11Connection> open(const std::string& name = {});
    // The process-wide Xlib handlers: protocol errors are trapped or logged, never fatal, and a
    // lost display never exits the process. Every way of opening a display calls this first.
    static void installErrorHandlers();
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
