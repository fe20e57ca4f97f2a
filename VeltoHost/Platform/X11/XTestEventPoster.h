#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "VeltoHost/Input/EventPoster.h"

namespace velto::host {

// Posts input into the X server through the XTest extension, on an X connection of its own.
// Client virtual key codes become keysyms and then this display's keycodes; the modifiers of a
// key event are pressed as keys of their own while needed; text that the keyboard mapping
// cannot type borrows a spare keycode; scroll deltas become clicks of buttons 4 to 7.
//
// It keeps track of what it holds down: modifiers it pressed on its own go up with the last
// key they were pressed for, and whatever is still down when it is destroyed or when it
// connects again after losing the server is released.
class XTestEventPoster final : public EventPoster {
public:
    // A keysym borrowed for text keeps its keycode this long after its last use, so clients
    // that read the mapping late still see it; then the keycode is emptied again.
    static constexpr std::chrono::seconds borrowedKeycodeLifetime{5};

    // Connects to `displayName`, or to $DISPLAY when it is empty.
    explicit XTestEventPoster(std::string displayName = {});
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    bool post(const SystemInputEvent& event) override;

    // Whether the X server is reachable and takes synthetic input.
    bool isAvailable();

    struct State;

private:
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace velto::host
