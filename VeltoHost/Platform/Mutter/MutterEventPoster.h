#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "VeltoHost/Input/EventPoster.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// Posts input into a GNOME Wayland desktop through a remote-desktop session of mutter's own,
// opened on first use (and again after mutter closed it). Pointer positions go to the monitor
// that holds them, through that monitor's stream of the session (recorded without a consumer,
// so mutter draws nothing for it); keys go as evdev key codes, text as keysyms; scroll deltas
// become wheel steps. Events go to mutter in order without waiting for it to take each one, so
// that a desktop slow to answer still gets a key's press and its release together (a release
// that waited would let the desktop's key repeat type the key again). Mutter drops what arrives before a new session's devices are in place (the
// first events, or more under load), so each new session is primed with harmless events and
// given `sessionSettleTime` before the first real one. Characters that the keyboard layout
// cannot type are dropped by mutter.
//
// It keeps track of what it holds down: modifiers it pressed on its own go up with the last key
// they were pressed for, and whatever is still down is released when it is destroyed.
class MutterEventPoster final : public EventPoster {
public:
    static constexpr std::chrono::milliseconds sessionSettleTime{500};

    explicit MutterEventPoster(DBusBus bus = DBusBus::session());
    ~MutterEventPoster() override;
    MutterEventPoster(const MutterEventPoster&) = delete;
    MutterEventPoster& operator=(const MutterEventPoster&) = delete;

    bool post(const SystemInputEvent& event) override;

    // Whether mutter's remote-desktop API answers.
    bool isAvailable();

    struct State;

private:
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace velto::host::mutter
