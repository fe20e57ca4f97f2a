#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace velto::host {

// The answer of a display switch.
class DisplaySwitchOutcome {
public:
    // Capture now runs on the requested display.
    struct Switched {
        std::uint32_t displayID = 0;
        friend bool operator==(const Switched&, const Switched&) = default;
    };
    // Capture already ran there; nothing changed.
    struct AlreadyActive {
        std::uint32_t displayID = 0;
        friend bool operator==(const AlreadyActive&, const AlreadyActive&) = default;
    };
    // The display is not among the capturable ones.
    struct Unavailable {
        std::uint32_t displayID = 0;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    // Capture could not start on the display; `message` says why.
    struct Failed {
        std::uint32_t displayID = 0;
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // Not started, already stopped, or a canvas (which never switches).
    struct NotRunning {
        friend bool operator==(const NotRunning&, const NotRunning&) = default;
    };
    using Value = std::variant<Switched, AlreadyActive, Unavailable, Failed, NotRunning>;

    DisplaySwitchOutcome() : value_(NotRunning{}) {}
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    DisplaySwitchOutcome(Case&& value) : value_(std::forward<Case>(value)) {}

    static DisplaySwitchOutcome switched(std::uint32_t displayID) { return Switched{displayID}; }
    static DisplaySwitchOutcome alreadyActive(std::uint32_t displayID) { return AlreadyActive{displayID}; }
    static DisplaySwitchOutcome unavailable(std::uint32_t displayID) { return Unavailable{displayID}; }
    static DisplaySwitchOutcome failed(std::uint32_t displayID, std::string message) {
        return Failed{displayID, std::move(message)};
    }
    static DisplaySwitchOutcome notRunning() { return NotRunning{}; }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    // For logs: "switched to display 5", "display 5 unavailable", ...
    std::string description() const;

    friend bool operator==(const DisplaySwitchOutcome&, const DisplaySwitchOutcome&) = default;

private:
    Value value_;
};

}  // namespace velto::host
