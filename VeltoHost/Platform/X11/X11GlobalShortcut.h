#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VeltoHost/App/GlobalShortcut.h"

namespace velto::host {

class X11Connection;

// A global shortcut on an X server: a passive grab of the key on the root window (with NumLock
// and CapsLock variants) on a connection and thread of its own, which hear the presses. The
// grab goes with the object.
class X11GlobalShortcut final : public GlobalShortcut {
public:
    // Grabs `keysym` with `modifiers` (Xlib masks); none when the display cannot be opened or
    // another client holds the combination. An empty name means $DISPLAY.
    static std::unique_ptr<X11GlobalShortcut> grab(const std::string& displayName, unsigned long keysym,
                                                   unsigned modifiers, std::function<void()> pressed);
    // Control+Alt+Period, the menu's "Stop Remote Session".
    static std::unique_ptr<GlobalShortcut> grabStopRemoteSession(std::function<void()> pressed);
    ~X11GlobalShortcut() override;
    X11GlobalShortcut(const X11GlobalShortcut&) = delete;
    X11GlobalShortcut& operator=(const X11GlobalShortcut&) = delete;

private:
    X11GlobalShortcut() = default;
    void listen();

    std::unique_ptr<X11Connection> connection_;
    unsigned keycode_ = 0;
    std::function<void()> ungrab_;
    std::function<void()> pressed_;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace velto::host
