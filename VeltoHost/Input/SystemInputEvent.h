#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Protocol/InputEvent.h"

namespace velto::host {

// What the injector asks the system to do, in the terms of the client's platform; each
// `EventPoster` turns it into its own system's events.

enum class MouseEventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    MouseButton button = MouseButton::left;
    DesktopPoint point;  // global desktop coordinates
    std::int64_t clickState = 0;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Pixel deltas: wheel 1 vertical (positive scrolls up), wheel 2 horizontal (positive scrolls left).
struct ScrollWheelEvent {
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    DesktopPoint point;
    friend bool operator==(const ScrollWheelEvent&, const ScrollWheelEvent&) = default;
};

// `keyCode` is the client's virtual key code. `modifiers` are exactly the modifiers the key is
// pressed or released with; none means the modifier state is left as it is.
struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool down = false;
    std::optional<KeyModifiers> modifiers;
    friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

// One chunk of typed text, at most 20 UTF-16 units, never a split surrogate pair; posted as a
// down and then an up, without modifiers.
struct TextEvent {
    std::u16string text;
    bool down = false;
    friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

using SystemInputEvent = std::variant<MouseEvent, ScrollWheelEvent, KeyboardEvent, TextEvent>;

std::string describe(const SystemInputEvent& event);
// For test failure messages.
void PrintTo(const SystemInputEvent& event, std::ostream* out);
void PrintTo(const MouseEvent& event, std::ostream* out);
void PrintTo(const ScrollWheelEvent& event, std::ostream* out);
void PrintTo(const KeyboardEvent& event, std::ostream* out);
void PrintTo(const TextEvent& event, std::ostream* out);

}  // namespace velto::host
