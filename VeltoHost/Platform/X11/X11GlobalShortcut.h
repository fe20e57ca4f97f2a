#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VeltoHost/App/GlobalShortcut.h"

namespace velto::host {

class X11Connection;
class X11KeyPressWatch;

// A global shortcut on an X server: a passive grab of the key on the root window (with NumLock
// and CapsLock variants) on a connection and thread of its own, which hear the presses; and,
// while a window of the host holds the keyboard (its open menu), the same key on the Qt
// application's own connection. The grab goes with the object, which is made and dropped on
// the Qt application's thread.
class X11GlobalShortcut final : public GlobalShortcut {
public:
    enum class Refusal { noDisplay, heldElsewhere, noKey, failed };
    // Grabs `keysym` with `modifiers` (Xlib masks); none when the display cannot be opened or
    // another client holds the combination, and then `refusal` says which.
    static std::unique_ptr<X11GlobalShortcut> grab(const std::string& displayName, unsigned long keysym,
                                                   unsigned modifiers, std::function<void()> pressed,
                                                   Refusal* refusal = nullptr);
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
    std::unique_ptr<X11KeyPressWatch> watch_;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace velto::host
