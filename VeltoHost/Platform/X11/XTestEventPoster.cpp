/*
 * Turns mouse, scroll, key and text events into XTest requests on an X server. Each posted event
 * runs under one mutex: it makes sure of the connection, drains pending events, rereads the keymap
 * if stale, gives back expired borrowed keycodes, then dispatches by event type, and each handler
 * ends in a round trip that tells whether the requests succeeded. Keysyms that no key shows are
 * typed by temporarily remapping a spare keycode. Records of what is held down and what is
 * borrowed outlive a single event, so that keys can be released and mappings restored later.
 */
#include "VeltoHost/Platform/X11/XTestEventPoster.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Input/HeldInput.h"
#include "VeltoHost/Input/InputKeyTable.h"
#include "VeltoHost/Platform/X11/InputWheelClicks.h"

namespace velto::host {

using x11::Keysym;
using Clock = std::chrono::steady_clock;

namespace {

// XCB hands out replies and errors as malloc'ed blocks, so they have to go back through free
// rather than delete.
template <class T>
struct Freed {
    void operator()(T* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

using Held = HeldInput<Keysym, xcb_keycode_t, std::uint8_t>;

// The four modifiers a key event can carry, and the keys that press them.
constexpr std::array<Held::Modifier, 4> modifierKeys{{
    {KeyModifiers::shift, XK_Shift_L, XK_Shift_R},
    {KeyModifiers::control, XK_Control_L, XK_Control_R},
    {KeyModifiers::option, XK_Alt_L, XK_Alt_R},
    {KeyModifiers::command, XK_Super_L, XK_Super_R},
}};

// Modifier state in which a keycode's first two columns type what they show. Num Lock (Mod2)
// only changes the keypad, which text never uses.
constexpr std::uint16_t disturbingState = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                          XCB_MOD_MASK_1 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5 |
                                          0x6000;  // keyboard group

// X numbers the core buttons 1 left, 2 middle, 3 right. A value outside the enumerators falls
// through to left.
std::uint8_t xButton(MouseButton button) {
    switch (button) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
    }
    return 1;
}

std::int16_t pixel(double coordinate) {
    // Points are pixels here; the far edge of a display belongs to the next one, so round down.
    double floored = std::floor(coordinate);
    // Written as a negated comparison so that NaN, which fails every ordering test, ends up here
    // instead of reaching the cast. Within range, 1919.9 gives 1919 and -0.5 gives -1; 40000 is
    // clamped to 32767, the largest coordinate the protocol's 16-bit field can carry.
    if (!(floored >= -32768)) return -32768;
    if (floored > 32767) return 32767;
    return static_cast<std::int16_t>(floored);
}

}  // namespace

struct XTestEventPoster::State {
    struct Borrowed {
        Keysym keysym = 0;
        // Serves two decisions: giveBack() compares it with a cutoff, and borrow() evicts the
        // entry with the smallest value when no keycode is empty.
        Clock::time_point lastUse;
    };

    std::string displayName;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    bool xtest = false;
    // Limits logging to one message per outage; a successful connect() clears it so that the next
    // outage is logged again.
    bool reportedUnavailable = false;
    xcb_keycode_t minKeycode = 0;
    xcb_keycode_t maxKeycode = 0;
    int perKeycode = 0;
    // Local copy of the server's table, one row of perKeycode keysyms for each keycode, starting
    // at minKeycode. Valid only while keymapStale is false.
    std::vector<xcb_keysym_t> keymap;
    bool keymapStale = true;
    // Set by drainEvents() when an error arrives, then read and cleared by sync().
    bool failed = false;

    std::map<xcb_keycode_t, Borrowed> borrowed;
    // These callbacks capture this, so a State must stay at one address for its whole life; the
    // poster keeps it behind a unique_ptr. pressModifier looks its keycode up in the local keymap,
    // so it finds nothing until a keymap has been loaded.
    Held held{modifierKeys, Held::Desktop{
                                .pressModifier = [this](Keysym keysym) -> std::optional<xcb_keycode_t> {
                                    xcb_keycode_t keycode = keycodeAt(keysym, 0);
                                    if (!keycode) return std::nullopt;
                                    fake(XCB_KEY_PRESS, keycode);
                                    return keycode;
                                },
                                .releaseKey = [this](xcb_keycode_t keycode) { fake(XCB_KEY_RELEASE, keycode); },
                                .releaseButton = [this](std::uint8_t button) { fake(XCB_BUTTON_RELEASE, button); },
                                .keyOf = [this](xcb_keycode_t keycode) { return keysymAt(keycode, 0); },
                                .isModifier = x11::isModifierKeysym,
                            }};
    x11::InputWheelClicks vertical;
    x11::InputWheelClicks horizontal;

    ~State() { disconnect(); }

    void disconnect() {
        if (connection) xcb_disconnect(connection);
        connection = nullptr;
        xtest = false;
        // The next connection may meet a different keyboard mapping, so the old table must not be
        // taken as current.
        keymapStale = true;
    }

    bool connect() {
        // A live connection is reused, even one whose server lacks XTest; the answer is then false
        // again without another attempt.
        if (connection && !xcb_connection_has_error(connection)) return xtest;
        bool reconnecting = connection != nullptr;
        disconnect();
        int screenNumber = 0;
        connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
        // xcb_connect returns a connection object even on failure, never null, so the error has to
        // be asked for and the object still has to be released.
        if (xcb_connection_has_error(connection)) {
            disconnect();
            if (!reportedUnavailable) inputLog().error("could not connect to the X display for input");
            reportedUnavailable = true;
            return false;
        }
        const xcb_setup_t* setup = xcb_get_setup(connection);
        auto screens = xcb_setup_roots_iterator(setup);
        // Walks to the screen the display name selected; its root window is the one that absolute
        // pointer motion refers to.
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        root = screens.data->root;
        minKeycode = setup->min_keycode;
        maxKeycode = setup->max_keycode;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
        xtest = extension && extension->present;
        if (!xtest) {
            if (!reportedUnavailable) inputLog().error("the X server has no XTest extension; input is not injected");
            reportedUnavailable = true;
            return false;
        }
        reportedUnavailable = false;
        // The server keeps what was pressed through a lost connection; let go of it now.
        if (reconnecting) held.releaseEverything();
        return true;
    }

    // Errors of earlier requests arrive as events; mapping changes make the keymap stale.
    void drainEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit only marks events sent by another client, so it is masked off. Type 0 is
            // an error reply to an unchecked request, which is how a rejected fake input shows up.
            std::uint8_t type = event->response_type & 0x7F;
            if (type == 0) {
                failed = true;
            } else if (type == XCB_MAPPING_NOTIFY) {
                keymapStale = true;
            }
            std::free(event);
        }
    }

    // Waits until the server has processed everything sent so far; false when any of it failed.
    bool sync() {
        // The focus itself is of no interest. The server handles one client's requests in order,
        // so once this reply is here, errors from all earlier requests have arrived too and
        // drainEvents() can collect them.
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        drainEvents();
        bool ok = reply && !failed && !xcb_connection_has_error(connection);
        failed = false;
        return ok;
    }

    bool refreshKeymap() {
        if (!keymapStale) return true;
        // Both ends are included: keycodes 8 to 255 give 248. X keycodes start at 8 or higher, so
        // the count always fits the one-byte field.
        int count = maxKeycode - minKeycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, minKeycode, static_cast<std::uint8_t>(count)), nullptr));
        if (!reply) return false;
        perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        keymap.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        keymapStale = false;
        // Forget borrowed keycodes that someone else has mapped since.
        std::erase_if(borrowed, [&](const auto& entry) { return keysymAt(entry.first, 0) != entry.second.keysym; });
        return perKeycode > 0;
    }

    Keysym keysymAt(xcb_keycode_t keycode, int column) const {
        // With minKeycode 8 and 7 columns, keycode 38 in column 1 is entry 30 * 7 + 1 = 211. A
        // keycode below the minimum would wrap to a huge index, which the range test on the next
        // line rejects, giving 0.
        std::size_t index = std::size_t(keycode - minKeycode) * perKeycode + column;
        return keycode >= minKeycode && column < perKeycode && index < keymap.size() ? keymap[index] : 0;
    }

    // The keycode showing the keysym in the given column, or 0.
    xcb_keycode_t keycodeAt(Keysym keysym, int column) const {
        // The counter is an int because maxKeycode can be 255, where an 8-bit counter would wrap
        // to 0 and never end the loop.
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            if (keysymAt(xcb_keycode_t(keycode), column) == keysym) return xcb_keycode_t(keycode);
        }
        return 0;
    }

    bool isEmpty(xcb_keycode_t keycode) const {
        for (int column = 0; column < perKeycode; ++column) {
            if (keysymAt(keycode, column) != 0) return false;
        }
        return true;
    }

    bool setMapping(xcb_keycode_t keycode, Keysym keysym) {
        // The same keysym goes into every column, so Shift or another level does not change what
        // the key types. Passing 0 empties the keycode.
        std::vector<xcb_keysym_t> columns(std::size_t(perKeycode), keysym);
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_change_keyboard_mapping_checked(connection, 1, keycode, std::uint8_t(perKeycode), columns.data())));
        if (error) return false;
        // The server's mapping notice is only seen at the next drain, so the local table is
        // updated at once; later lookups within the same event rely on it.
        std::copy(columns.begin(), columns.end(), keymap.begin() + std::ptrdiff_t(keycode - minKeycode) * perKeycode);
        return true;
    }

    // A keycode that types `keysym` in every modifier state: one borrowed before, an empty one,
    // else the one borrowed longest ago that is not held down. 0 when there is none.
    xcb_keycode_t borrow(Keysym keysym) {
        auto now = Clock::now();
        // Reusing an entry also renews its time, which keeps frequently needed keysyms mapped.
        for (auto& [keycode, entry] : borrowed) {
            if (entry.keysym == keysym) {
                entry.lastUse = now;
                return keycode;
            }
        }
        xcb_keycode_t chosen = 0;
        // Searches from the top down and takes the first keycode with no keysym in any column, so
        // a key that shows something is never taken over.
        for (int keycode = maxKeycode; keycode >= minKeycode && !chosen; --keycode) {
            if (!borrowed.contains(xcb_keycode_t(keycode)) && isEmpty(xcb_keycode_t(keycode))) chosen = xcb_keycode_t(keycode);
        }
        if (!chosen) {
            std::optional<Clock::time_point> oldest;
            for (const auto& [keycode, entry] : borrowed) {
                // Remapping a held keycode would change the meaning of a key that is still
                // pressed, so those are passed over.
                if (!held.holds(keycode) && (!oldest || entry.lastUse < *oldest)) {
                    oldest = entry.lastUse;
                    chosen = keycode;
                }
            }
        }
        // The record is written only after the server accepted the mapping; on failure the
        // previous entry stays as it was.
        if (!chosen || !setMapping(chosen, keysym)) return 0;
        borrowed[chosen] = {keysym, now};
        return chosen;
    }

    void giveBack(Clock::time_point olderThan) {
        for (auto it = borrowed.begin(); it != borrowed.end();) {
            if (it->second.lastUse < olderThan && !held.holds(it->first)) {
                // Clears the keycode only if it still shows the borrowed keysym, so a mapping put
                // there by someone else survives. The record is dropped either way.
                if (keysymAt(it->first, 0) == it->second.keysym) setMapping(it->first, 0);
                it = borrowed.erase(it);
            } else {
                ++it;
            }
        }
    }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        // Only motion names a window, the root, which makes x and y absolute because detail is 0
        // as well. Keys and buttons pass no window.
        xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? root : xcb_window_t(XCB_NONE), x, y, 0);
    }

    void moveTo(const DesktopPoint& point) { fake(XCB_MOTION_NOTIFY, 0, pixel(point.x), pixel(point.y)); }

    // The keycode that sends this keysym as a key: the key showing it unshifted, else shifted,
    // else a borrowed one.
    xcb_keycode_t keycodeForKey(Keysym keysym) {
        if (xcb_keycode_t keycode = keycodeAt(keysym, 0)) return keycode;
        if (xcb_keycode_t keycode = keycodeAt(keysym, 1)) return keycode;
        return borrow(keysym);
    }

    bool postMouse(const MouseEvent& event) {
        // The pointer moves first so that a press or release lands at the event's own position.
        // Moves and drags need nothing more and take the default branch.
        moveTo(event.point);
        std::uint8_t button = xButton(event.button);
        switch (event.type) {
        case MouseEventType::leftMouseDown:
        case MouseEventType::rightMouseDown:
        case MouseEventType::otherMouseDown:
            fake(XCB_BUTTON_PRESS, button);
            held.buttonDown(button);
            break;
        case MouseEventType::leftMouseUp:
        case MouseEventType::rightMouseUp:
        case MouseEventType::otherMouseUp:
            fake(XCB_BUTTON_RELEASE, button);
            held.buttonUp(button);
            break;
        default: break;
        }
        return sync();
    }

    void clicks(std::int32_t count, std::uint8_t positive, std::uint8_t negative) {
        // The sign picks the button and the magnitude the number of press and release pairs: -2
        // with buttons 4 and 5 clicks button 5 twice, and 0 sends nothing.
        std::uint8_t button = count > 0 ? positive : negative;
        for (std::int32_t i = 0; i < std::abs(count); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    }

    bool postScroll(const ScrollWheelEvent& event) {
        moveTo(event.point);
        // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
        clicks(vertical.clicks(event.wheel1), 4, 5);
        clicks(horizontal.clicks(event.wheel2), 6, 7);
        return sync();
    }

    bool postKey(const KeyboardEvent& event) {
        Keysym keysym = x11::keysymForVirtualKey(event.keyCode);
        if (!event.down) {
            // The key that went down, even if the mapping changed since.
            auto down = held.heldCode(event.keyCode);
            xcb_keycode_t keycode = down ? *down : (keysym ? keycodeAt(keysym, 0) : 0);
            if (down) keysym = keysymAt(keycode, 0);
            if (event.modifiers) held.applyModifiers(*event.modifiers, keysym, false);
            if (keycode) fake(XCB_KEY_RELEASE, keycode);
            held.keyUp(event.keyCode);
            return sync() && keycode != 0;
        }
        if (!keysym) return false;
        // Resolved before any modifier is touched, so giving up for lack of a keycode leaves the
        // keyboard state unchanged.
        xcb_keycode_t keycode = keycodeForKey(keysym);
        if (!keycode) return false;
        if (event.modifiers) held.applyModifiers(*event.modifiers, keysym, true);
        fake(XCB_KEY_PRESS, keycode);
        held.keyDown(event.keyCode, keycode);
        if (sync()) return true;
        // Unknown whether the press got through: make sure nothing stays down.
        fake(XCB_KEY_RELEASE, keycode);
        held.keyUp(event.keyCode);
        sync();
        return false;
    }

    bool stateIsClean() {
        // The reply's mask reports the modifiers in effect on the server, including those pressed
        // on a real keyboard. No reply counts as not clean.
        Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
        return reply && (reply->mask & disturbingState) == 0;
    }

    bool postText(const TextEvent& event) {
        // The whole text is typed on the down event, so the matching up event has nothing left to
        // send.
        if (!event.down) return sync();
        bool clean = stateIsClean();
        xcb_keycode_t shift = keycodeAt(XK_Shift_L, 0);
        bool untyped = false;
        for (Keysym keysym : x11::keysymsForText(event.text)) {
            // An ordinary key is trusted only in a clean state. Otherwise both column lookups are
            // skipped and each character goes through a borrowed keycode, which shows the same
            // keysym in all columns.
            xcb_keycode_t keycode = clean ? keycodeAt(keysym, 0) : 0;
            bool shifted = false;
            if (!keycode && clean && shift) {
                // With b and B on one key, B is not found in column 0 but is found here, and is
                // sent as Shift down, key down, key up, Shift up.
                keycode = keycodeAt(keysym, 1);
                shifted = keycode != 0;
            }
            if (!keycode) keycode = borrow(keysym);
            if (!keycode) {
                untyped = true;
                continue;
            }
            if (shifted) fake(XCB_KEY_PRESS, shift);
            fake(XCB_KEY_PRESS, keycode);
            fake(XCB_KEY_RELEASE, keycode);
            if (shifted) fake(XCB_KEY_RELEASE, shift);
        }
        // Characters left out are logged once per event and do not affect the result, which
        // reflects only whether the requests went through.
        if (untyped) inputLog().notice("no spare keycode to type a character of text; it was left out");
        return sync();
    }
};

XTestEventPoster::XTestEventPoster(std::string displayName) : state_(std::make_unique<State>()) {
    state_->displayName = std::move(displayName);
}

XTestEventPoster::~XTestEventPoster() {
    std::lock_guard lock(mutex_);
    if (!state_->connection || xcb_connection_has_error(state_->connection)) return;
    // Releasing comes before giving back, because giveBack() skips held keycodes. The cutoff of
    // max() makes every other borrowed entry count as expired, and the final sync waits for the
    // server before State closes the connection.
    state_->held.releaseEverything();
    if (state_->refreshKeymap()) state_->giveBack(Clock::time_point::max());
    state_->sync();
}

bool XTestEventPoster::isAvailable() {
    std::lock_guard lock(mutex_);
    // Not a passive query: it opens the connection if there is none or the old one has failed.
    return state_->connect();
}

bool XTestEventPoster::post(const SystemInputEvent& event) {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    if (!state.connect()) return false;
    // Draining must come before refreshKeymap(), since it is what notices a mapping change. Errors
    // found here belong to earlier requests, so the flag is cleared to keep them from failing this
    // event.
    state.drainEvents();
    state.failed = false;
    if (!state.refreshKeymap()) return false;
    state.giveBack(Clock::now() - borrowedKeycodeLifetime);
    return std::visit(Overloaded{
                          [&](const MouseEvent& e) { return state.postMouse(e); },
                          [&](const ScrollWheelEvent& e) { return state.postScroll(e); },
                          [&](const KeyboardEvent& e) { return state.postKey(e); },
                          [&](const TextEvent& e) { return state.postText(e); },
                      },
                      event);
}

}  // namespace velto::host
