/*
 * Holds one key combination of the whole X server and runs a callback when it is pressed. grab()
 * builds the object in steps: connection, key grab, wake-up descriptor, watch on Qt's own
 * connection, and last the thread that runs listen(). A press reaches the callback on the
 * listening thread, or on the Qt thread through the watch, so the callback has to work on either.
 * The listening thread must not destroy the object, since the destructor joins that thread.
 */
#include "VeltoHost/Platform/X11/X11GlobalShortcut.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11KeyGrab.h"
#include "VeltoHost/Platform/X11/X11KeyPressWatch.h"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace velto::host {

std::unique_ptr<X11GlobalShortcut> X11GlobalShortcut::grab(const std::string& displayName, unsigned long keysym,
                                                           unsigned modifiers, std::function<void()> pressed,
                                                           Refusal* refusal) {
    auto refuse = [refusal](Refusal why) {
        if (refusal) *refusal = why;
        return nullptr;
    };
    // Each refusal below destroys this half-built object, so the destructor has to cope with
    // members that were not set yet.
    std::unique_ptr<X11GlobalShortcut> shortcut(new X11GlobalShortcut());
    shortcut->connection_ = X11Connection::open(displayName);
    if (!shortcut->connection_) return refuse(Refusal::noDisplay);
    auto keyGrab = X11KeyGrab::of(shortcut->connection_->display(), keysym, modifiers);
    if (keyGrab.keycode == 0) return refuse(Refusal::noKey);
    if (!keyGrab.grab(*shortcut->connection_)) return refuse(Refusal::heldElsewhere);
    shortcut->keycode_ = keyGrab.keycode;
    // The raw connection pointer is good for as long as connection_ lives; the destructor runs
    // this before its members go.
    shortcut->ungrab_ = [connection = shortcut->connection_.get(), keyGrab] { keyGrab.ungrab(*connection); };
    shortcut->pressed_ = pressed;
    // listen() sleeps without a timeout, so this descriptor is the destructor's way to end it.
    shortcut->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shortcut->wake_ < 0) {
        shortcut->ungrab_();
        return refuse(Refusal::failed);
    }
    shortcut->watch_ = std::make_unique<X11KeyPressWatch>(keyGrab, std::move(pressed));
    // From here on only the listening thread touches the connection, until it has ended.
    shortcut->thread_ = std::thread([raw = shortcut.get()] { raw->listen(); });
    return shortcut;
}

// An empty display name is passed on, and Mod1Mask stands for Alt, which X11KeyGrab::of moves to
// this server's own bit. A refusal is logged and gives null.
std::unique_ptr<GlobalShortcut> X11GlobalShortcut::grabStopRemoteSession(std::function<void()> pressed) {
    Refusal refusal = Refusal::failed;
    auto shortcut = grab({}, XK_period, ControlMask | Mod1Mask, std::move(pressed), &refusal);
    if (!shortcut) {
        Log log(logsubsystem::host, "app");
        switch (refusal) {
        case Refusal::heldElsewhere:
            log.notice("Control+Alt+Period is held by another program: Stop Remote Session has no shortcut");
            break;
        case Refusal::noDisplay: log.error("the X display does not open: Stop Remote Session has no shortcut"); break;
        case Refusal::noKey: log.notice("the keyboard has no period key: Stop Remote Session has no shortcut"); break;
        case Refusal::failed: log.error("Control+Alt+Period cannot be watched: Stop Remote Session has no shortcut"); break;
        }
    }
    return shortcut;
}

// The order matters: the watch goes first, then the thread is woken and joined, and only then is
// the connection used here, because listen() has it to itself until it ends.
X11GlobalShortcut::~X11GlobalShortcut() {
    watch_.reset();
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Closing the connection would let go of the grab too; the other programs need not wait.
    if (connection_ && !connection_->isLost() && ungrab_) ungrab_();
    if (wake_ >= 0) ::close(wake_);
}

void X11GlobalShortcut::listen() {
    Display* display = connection_->display();
    for (;;) {
        // Drained before poll, since events Xlib has already read into its queue no longer make
        // the socket readable.
        while (!connection_->isLost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Only grabbed combinations reach this connection.
            if (event.type == KeyPress && event.xkey.keycode == keycode_ && pressed_) pressed_();
        }
        if (connection_->isLost()) return;
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
    }
}

}  // namespace velto::host
