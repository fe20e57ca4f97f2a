#pragma once

// A small X window, on a connection of its own, that has the keyboard focus and records the
// key and button events that reach it, the way an ordinary client reads them.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Protocol/DesktopLayout.h"

namespace velto::host::testing {

// The monitors the test scripts set up on the input test display: LEFT primary, RIGHT beside it.
inline const DesktopRect inputDisplayLeftMonitor{0, 0, 1920, 1080};
inline const DesktopRect inputDisplayRightMonitor{1920, 0, 1920, 1080};

struct ArrivedEvent {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease } kind;
    std::uint32_t keysym = 0;  // keys: the keysym the client reads under the event's state
    std::uint8_t detail = 0;   // the keycode or the button
    std::uint16_t state = 0;
    std::int16_t rootX = 0;
    std::int16_t rootY = 0;
};

// The display the input tests drive: a server of their own when the test scripts started one.
inline std::optional<std::string> inputTestDisplay() {
    for (const char* name : {"VELTO_INPUT_DISPLAY", "DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    }
    return std::nullopt;
}

class InputRecordingWindow {
public:
    // Opens a window at (x, y) on the root window of `display`.
    InputRecordingWindow(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t size = 16) {
        int screenNumber = 0;
        connection_ = xcb_connect(display.c_str(), &screenNumber);
        if (xcb_connection_has_error(connection_)) return;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
        root_ = screens.data->root;
        window_ = xcb_generate_id(connection_);
        std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                         XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, x, y, size, size, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        sync();
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        loadKeymap();
        sync();
        events();
    }

    ~InputRecordingWindow() {
        if (connection_) xcb_disconnect(connection_);
    }

    bool isOpen() const { return connection_ && !xcb_connection_has_error(connection_); }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // Everything that arrived since the last call. The poster has synced with the server
    // before, so what it caused is queued here before the reply of this connection's sync.
    std::vector<ArrivedEvent> events() {
        sync();
        std::vector<ArrivedEvent> arrived;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            std::uint8_t type = event->response_type & 0x7F;
            if (type == XCB_MAPPING_NOTIFY) {
                // Read again on the next key, as Xlib does.
                keymapStale_ = true;
            } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                if (keymapStale_) loadKeymap();
                arrived.push_back({type == XCB_KEY_PRESS ? ArrivedEvent::Kind::keyPress : ArrivedEvent::Kind::keyRelease,
                                   keysym(key->detail, key->state), key->detail, key->state, key->root_x, key->root_y});
            } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
                arrived.push_back({type == XCB_BUTTON_PRESS ? ArrivedEvent::Kind::buttonPress
                                                            : ArrivedEvent::Kind::buttonRelease,
                                   0, button->detail, button->state, button->root_x, button->root_y});
            }
            std::free(event);
        }
        return arrived;
    }

    struct Pointer {
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint16_t mask = 0;
    };
    Pointer pointer() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr), &std::free);
        return reply ? Pointer{reply->root_x, reply->root_y, reply->mask} : Pointer{};
    }

    // Keycodes the server holds down.
    std::vector<std::uint8_t> keysDown() {
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> reply(
            xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr), &std::free);
        std::vector<std::uint8_t> down;
        for (int keycode = 0; reply && keycode < 256; ++keycode) {
            if (reply->keys[keycode / 8] & (1 << (keycode % 8))) down.push_back(std::uint8_t(keycode));
        }
        return down;
    }

    // The keysyms of a keycode as the server maps it now.
    std::vector<std::uint32_t> mapping(std::uint8_t keycode) {
        loadKeymap();
        std::vector<std::uint32_t> columns;
        for (int column = 0; column < perKeycode_; ++column) columns.push_back(at(keycode, column));
        return columns;
    }

    // The keycode whose first column is `keysym`, or 0.
    std::uint8_t keycodeOf(std::uint32_t keysym) {
        loadKeymap();
        for (int keycode = min_; keycode <= max_; ++keycode) {
            if (at(std::uint8_t(keycode), 0) == keysym) return std::uint8_t(keycode);
        }
        return 0;
    }

private:
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void loadKeymap() {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        min_ = setup->min_keycode;
        max_ = setup->max_keycode;
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
            xcb_get_keyboard_mapping_reply(connection_,
                                           xcb_get_keyboard_mapping(connection_, min_, std::uint8_t(max_ - min_ + 1)),
                                           nullptr),
            &std::free);
        if (!reply) return;
        perKeycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        keymap_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        keymapStale_ = false;
    }

    std::uint32_t at(std::uint8_t keycode, int column) const {
        std::size_t index = std::size_t(keycode - min_) * perKeycode_ + column;
        return keycode >= min_ && column < perKeycode_ && index < keymap_.size() ? keymap_[index] : 0;
    }

    // The core protocol's reading of the first two columns: Shift picks the second, and a
    // missing second column repeats the first (upper-cased for Latin letters).
    std::uint32_t keysym(std::uint8_t keycode, std::uint16_t state) const {
        std::uint32_t lower = at(keycode, 0);
        std::uint32_t upper = at(keycode, 1);
        if (upper == 0) upper = (lower >= 'a' && lower <= 'z') ? lower - 32 : lower;
        return (state & XCB_MOD_MASK_SHIFT) ? upper : lower;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    int min_ = 0;
    int max_ = 0;
    int perKeycode_ = 0;
    std::vector<std::uint32_t> keymap_;
    bool keymapStale_ = true;
};

}  // namespace velto::host::testing
