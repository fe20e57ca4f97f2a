#pragma once

#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"

namespace velto::host {

// The host user's answer in the pairing window.
class PairingDecision {
public:
    // Allow, with the tier selected in the window.
    struct Approve {
        AuthorizationTier tier;
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    // Deny, or the window was closed.
    struct Deny {
        friend bool operator==(const Deny&, const Deny&) = default;
    };
    using Value = std::variant<Approve, Deny>;

    static PairingDecision approve(AuthorizationTier tier) { return PairingDecision(Approve{tier}); }
    static PairingDecision deny() { return PairingDecision(Deny{}); }

    const Value& value() const { return value_; }
    const Approve* asApprove() const { return std::get_if<Approve>(&value_); }
    bool isDeny() const { return std::holds_alternative<Deny>(value_); }

    friend bool operator==(const PairingDecision&, const PairingDecision&) = default;

private:
    explicit PairingDecision(Value value) : value_(value) {}
    Value value_;
};

}  // namespace velto::host
