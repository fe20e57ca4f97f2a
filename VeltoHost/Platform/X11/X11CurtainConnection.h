#pragma once

#include <future>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11KeyGrab.h"

namespace velto::host {

// The curtain's own X connection on a thread of its own: it holds the emergency key's grab,
// hears key presses and RandR screen changes, and runs the curtain's gamma requests. The
// callbacks run on that thread; whoever gets them moves them where they belong.
class X11CurtainConnection {
public:
    struct Callbacks {
        std::function<void()> onEmergencyKey;
        std::function<void()> onScreenChange;
    };

    // None when the display cannot be opened.
    static std::unique_ptr<X11CurtainConnection> open(const std::string& displayName, Callbacks callbacks);
    // Lets go of every grab (closing the connection) and ends the thread.
    ~X11CurtainConnection();
    X11CurtainConnection(const X11CurtainConnection&) = delete;
    X11CurtainConnection& operator=(const X11CurtainConnection&) = delete;

    // Runs `body` on the connection's thread and waits for it; false when the connection is
    // gone (then `body` did not run).
    bool call(const std::function<void(X11Connection&)>& body);

    // Grabs Control+Alt+Super+Escape on the root window, also with NumLock and CapsLock on;
    // all four or none: any refused grab (another client holds it) undoes the others. Gives
    // the grab made, or none.
    std::optional<X11KeyGrab> grabEmergencyKey();
    void ungrabEmergencyKey();

    // Whether another program holds Control+Alt+Super+Escape on the display: a grab is tried on
    // a short-lived connection and let go at once. False while a curtain of this process holds
    // the key itself. Any thread.
    static bool emergencyKeyHeldElsewhere(const std::string& displayName = {});

private:
    X11CurtainConnection() = default;
    void run(std::string displayName, std::promise<bool>* opened);
    void handleEvents();

    Callbacks callbacks_;
    std::unique_ptr<X11Connection> connection_;
    int wake_ = -1;
    int randrEventBase_ = -1;
    unsigned emergencyKeycode_ = 0;
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool gone_ = false;
    std::thread thread_;
};

}  // namespace velto::host
