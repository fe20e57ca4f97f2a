/*
 * Models the host's screen state as a variant in which only the ready case carries data, so a
 * display list cannot exist beside a sleeping or locked state. Values are made through the static
 * functions or directly from a case struct, and read back with get or value. ControlMessage
 * carries this type as a payload and uses its JSON functions and member names.
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {

// One display as the client sees it.
struct DisplayDescriptor {
    std::uint32_t displayID = 0;
    std::string name;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // Sizes in points, sizes in pixels and the scale factor are stored and sent independently;
    // nothing here derives one from another.
    double pointsWidth = 0;
    double pointsHeight = 0;
    double scaleFactor = 0;
    bool isMain = false;
    std::uint64_t displayGeneration = 0;

    friend bool operator==(const DisplayDescriptor&, const DisplayDescriptor&) = default;

    JSON toJSON() const;
    static DisplayDescriptor fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
};

// Whether the host's screen can be shown, and if so which displays there are.
class DisplayReadiness {
public:
    // The display list is owned by value, so copying a state copies the descriptors.
    struct Ready {
        std::uint32_t activeDisplayID = 0;
        std::vector<DisplayDescriptor> displays;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Asleep {
        friend bool operator==(const Asleep&, const Asleep&) = default;
    };
    struct Locked {
        friend bool operator==(const Locked&, const Locked&) = default;
    };
    struct PermissionDenied {
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    using Value = std::variant<Ready, Asleep, Locked, PermissionDenied>;

    // Implicit, which lets the static functions below and fromJSON return a case struct directly.
    // A DisplayReadiness argument fails the constraint and goes to the copy or move constructor.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    DisplayReadiness(Case&& value) : value_(std::forward<Case>(value)) {}

    static DisplayReadiness ready(std::uint32_t activeDisplayID, std::vector<DisplayDescriptor> displays) {
        return Ready{activeDisplayID, std::move(displays)};
    }
    static DisplayReadiness asleep() { return Asleep{}; }
    static DisplayReadiness locked() { return Locked{}; }
    static DisplayReadiness permissionDenied() { return PermissionDenied{}; }

    const Value& value() const { return value_; }
    // Null unless that case is held; the pointer refers into this object and must not outlive it.
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    friend bool operator==(const DisplayReadiness&, const DisplayReadiness&) = default;

    JSON toJSON() const;
    static DisplayReadiness fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
private:
    // Equality compares the case first, so two different states are unequal even when neither
    // carries data.
    Value value_;
};

}  // namespace velto
