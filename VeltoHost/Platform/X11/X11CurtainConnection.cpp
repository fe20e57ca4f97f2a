/*
 * Keeps one X connection on a thread of its own and lets other threads borrow it. `open` starts
 * the thread and waits for its verdict; afterwards `call` queues a closure under `lock_`, writes
 * to the `wake_` eventfd and blocks until the thread has run it. The thread alternates between
 * queued closures, X events and a poll on both the X socket and `wake_`. The grab methods go
 * through `call`, so `emergencyKeycode_` belongs to that thread until the destructor has joined
 * it.
 */
#include "VeltoHost/Platform/X11/X11CurtainConnection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace velto::host {

namespace {

// Control+Alt+Super+Escape.
X11KeyGrab emergencyGrab(Display* display) { return X11KeyGrab::of(display, XK_Escape, ControlMask | Mod1Mask | Mod4Mask); }

// Grabs of the key this process holds now: its own grab refuses the probe's.
std::atomic<int> emergencyGrabsHeld{0};

}  // namespace

std::unique_ptr<X11CurtainConnection> X11CurtainConnection::open(const std::string& displayName, Callbacks callbacks) {
    std::unique_ptr<X11CurtainConnection> connection(new X11CurtainConnection());
    connection->callbacks_ = std::move(callbacks);
    connection->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connection->wake_ < 0) return nullptr;
    std::promise<bool> opened;
    auto result = opened.get_future();
    auto* raw = connection.get();
    connection->thread_ = std::thread([raw, displayName, &opened] { raw->run(displayName, &opened); });
    if (!result.get()) return nullptr;  // the destructor joins the finished thread
    return connection;
}

// The flag goes up before the wake, so the loop finds it set when poll returns. `wake_` is closed
// only after the join, since the thread polls it until then. Must not run on the connection's own
// thread, which cannot join itself.
X11CurtainConnection::~X11CurtainConnection() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    // Closing the connection let go of a grab still held.
    if (emergencyKeycode_ != 0) --emergencyGrabsHeld;
}

bool X11CurtainConnection::emergencyKeyHeldElsewhere(const std::string& displayName) {
    if (emergencyGrabsHeld.load() > 0) return false;
    auto connection = X11Connection::open(displayName);
    if (!connection) return false;
    auto grab = emergencyGrab(connection->display());
    if (grab.keycode == 0) return false;
    // A curtain of this process may have taken the key since the first check; the refusal counts
    // as another program's only while the count is still 0.
    if (!grab.grab(*connection)) return emergencyGrabsHeld.load() == 0;
    grab.ungrab(*connection);
    return false;
}

void X11CurtainConnection::run(std::string displayName, std::promise<bool>* opened) {
    connection_ = X11Connection::open(displayName);
    if (!connection_) {
        std::lock_guard guard(lock_);
        gone_ = true;
        opened->set_value(false);
        return;
    }
    Display* display = connection_->display();
    int errorBase = 0;
    if (XRRQueryExtension(display, &randrEventBase_, &errorBase)) {
        XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
    }
    XSync(display, False);
    opened->set_value(true);
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard guard(lock_);
            if (stopping_) break;
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        handleEvents();
        if (connection_->isLost()) break;
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
        {
            // Nothing was queued while the tasks and events ran: sleep until either side speaks.
            std::lock_guard guard(lock_);
            if (stopping_ || !tasks_.empty()) continue;
        }
        // Events may already sit in Xlib's own queue, where poll on the socket cannot see them.
        if (XPending(display) > 0) continue;
        ::poll(fds.data(), fds.size(), -1);
        // Nonblocking, so a wake by the X socket alone does not hang here. One read resets the
        // counter: after three calls it holds 3, and the next pass takes all three closures.
        std::uint64_t drained;
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
    std::deque<std::function<void()>> left;
    {
        // Setting `gone_` and emptying the queue under one lock means a `call` is either in `left`
        // and gets its answer below, or is refused; none is left waiting.
        std::lock_guard guard(lock_);
        gone_ = true;
        left.swap(tasks_);
    }
    for (auto& task : left) task();  // each sees the connection gone
    // Closing lets go of the grab.
    connection_.reset();
}

void X11CurtainConnection::handleEvents() {
    Display* display = connection_->display();
    while (!connection_->isLost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            if (event.xkey.keycode == emergencyKeycode_ && callbacks_.onEmergencyKey) callbacks_.onEmergencyKey();
        } else if (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            if (callbacks_.onScreenChange) callbacks_.onScreenChange();
        }
    }
}

// `body` is captured by reference, which holds because the caller blocks until the closure has
// finished. For the same reason the connection's thread and its callbacks must not use this: they
// would wait for themselves.
bool X11CurtainConnection::call(const std::function<void(X11Connection&)>& body) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
        std::lock_guard guard(lock_);
        if (gone_ || stopping_) return false;
        tasks_.push_back([this, &body, done] {
            if (!connection_ || connection_->isLost()) {
                done->set_value(false);
                return;
            }
            body(*connection_);
            done->set_value(true);
        });
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    return result.get();
}

std::optional<X11KeyGrab> X11CurtainConnection::grabEmergencyKey() {
    std::optional<X11KeyGrab> grabbed;
    call([&](X11Connection& connection) {
        auto grab = emergencyGrab(connection.display());
        if (!grab.grab(connection)) return;
        // Counted once however often the grab is repeated, to match the single decrement in
        // `ungrabEmergencyKey` or the destructor.
        if (emergencyKeycode_ == 0) ++emergencyGrabsHeld;
        emergencyKeycode_ = grab.keycode;
        grabbed = grab;
    });
    return grabbed;
}

// With the connection gone the body does not run, the keycode stays set, and the destructor lowers
// the count instead.
void X11CurtainConnection::ungrabEmergencyKey() {
    call([&](X11Connection& connection) {
        if (emergencyKeycode_ == 0) return;
        auto grab = emergencyGrab(connection.display());
        // The keycode that was grabbed, not a fresh lookup: a keymap change may have moved Escape
        // since.
        grab.keycode = emergencyKeycode_;
        grab.ungrab(connection);
        emergencyKeycode_ = 0;
        --emergencyGrabsHeld;
    });
}

}  // namespace velto::host
