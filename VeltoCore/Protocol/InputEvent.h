/*
 * Defines the input events as a variant of small value types, with a bit set for modifier keys. An
 * event is built implicitly from one of the alternatives, is then inspected through value() or
 * get(), and goes to and from bytes by way of its JSON form. The types hold plain values and check
 * no ranges.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// Button names in JSON come from toString, not from the order of these cases.
enum class MouseButton { left, right, middle };

std::string_view toString(MouseButton button);
// Exact names only.
std::optional<MouseButton> mouseButtonFromString(std::string_view text);

// Modifier keys as a bit set; bits that no member names pass through unchanged.
struct KeyModifiers {
    // Signed 64-bit, matching the integer read from JSON.
    std::int64_t rawValue = 0;

    static const KeyModifiers shift;
    static const KeyModifiers control;
    static const KeyModifiers option;
    static const KeyModifiers command;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(std::int64_t raw) : rawValue(raw) {}
    // Combines the members by OR, so repeats have no effect and an empty list gives the empty set.
    // Shift and command give 1 | 8 = 9.
    constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
        for (auto member : members) rawValue |= member.rawValue;
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True only if every bit of member is set, so an empty member is contained in any set.
    constexpr bool contains(KeyModifiers member) const { return (rawValue & member.rawValue) == member.rawValue; }
    // True when no bit lies outside the other set; the empty set is a subset of anything.
    constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(KeyModifiers with) const { return (rawValue & with.rawValue) == 0; }
    constexpr KeyModifiers unionWith(KeyModifiers other) const { return KeyModifiers(rawValue | other.rawValue); }
    constexpr KeyModifiers intersection(KeyModifiers other) const { return KeyModifiers(rawValue & other.rawValue); }
    // Keeps the bits that exactly one side has: 3 and 6 give 5.
    constexpr KeyModifiers symmetricDifference(KeyModifiers other) const {
        return KeyModifiers(rawValue ^ other.rawValue);
    }
    constexpr void insert(KeyModifiers member) { rawValue |= member.rawValue; }
    // Clears the given bits and leaves the rest, so removing an absent member changes nothing.
    constexpr void remove(KeyModifiers member) { rawValue &= ~member.rawValue; }

    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};

// Each named modifier is a single distinct bit, which lets them combine without overlap. The
// values are part of the JSON form, so changing one changes what a peer reads.
inline constexpr KeyModifiers KeyModifiers::shift{std::int64_t(1)};
inline constexpr KeyModifiers KeyModifiers::control{std::int64_t(2)};
inline constexpr KeyModifiers KeyModifiers::option{std::int64_t(4)};
inline constexpr KeyModifiers KeyModifiers::command{std::int64_t(8)};

// One input event of the "input" channel; pointer positions are normalized to the video frame.
class InputEvent {
public:
    struct PointerMove {
        double x = 0;
        double y = 0;
        friend bool operator==(const PointerMove&, const PointerMove&) = default;
    };
    struct PointerButton {
        MouseButton button = MouseButton::left;
        bool down = false;
        double x = 0;
        double y = 0;
        friend bool operator==(const PointerButton&, const PointerButton&) = default;
    };
    // Carries both the scroll amounts (dx, dy) and the pointer position (x, y).
    struct Scroll {
        double dx = 0;
        double dy = 0;
        double x = 0;
        double y = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Key {
        std::uint16_t keyCode = 0;
        bool down = false;
        KeyModifiers modifiers;
        friend bool operator==(const Key&, const Key&) = default;
    };
    using Value = std::variant<PointerMove, PointerButton, Scroll, Text, Key>;

    // Not explicit, so a function returning InputEvent can return an alternative directly, as
    // fromJSON does. The constraint also takes this template out of the running when another
    // InputEvent is copied, leaving that to the copy constructor.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    InputEvent(Case&& value) : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    // Null when the event holds another alternative. The pointer refers into this event and is
    // valid only while the event lives and its value is not replaced.
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    // Equal when both hold the same alternative with equal members; a NaN coordinate makes an
    // event unequal to itself.
    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    JSON toJSON() const;
    static InputEvent fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
    // Sorted keys, "/" escaped.
    Bytes encoded() const;
    static InputEvent decode(ByteView data);

private:
    Value value_;
};

}  // namespace velto
