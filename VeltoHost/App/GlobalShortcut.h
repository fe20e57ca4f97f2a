#pragma once

#include <functional>
#include <memory>

namespace velto::host {

// A key combination that the desktop hands to the host wherever the keyboard focus is, held
// until the object goes. `pressed` runs on a thread of the shortcut's own, or on the main thread
// while a window of the host holds the keyboard.
class GlobalShortcut {
public:
    virtual ~GlobalShortcut() = default;
};

// Takes the desktop's "stop remote session" shortcut; none where the desktop cannot give it
// (another program holds it, or the desktop has no way to grab keys for a program).
using GrabGlobalShortcut = std::function<std::unique_ptr<GlobalShortcut>(std::function<void()> pressed)>;

}  // namespace velto::host
