/*
 * Holds one of three pairing outcomes in a variant, each with just the data that outcome carries.
 * A result is built from a case struct or through the factories, and read by asking for a case or
 * visiting the variant. With no default constructor, a result starts out with a case somebody
 * chose.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// The host's verdict on one pairing attempt, carried by the control message pairingResult.
// JSON: {"type": case name, "body": {case fields}}.
class PairingResult {
public:
    struct Accepted {
        AuthorizationTier tier;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        std::int64_t attemptsLeft;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Denied {
        std::string reason;
        friend bool operator==(const Denied&, const Denied&) = default;
    };
    using Value = std::variant<Accepted, Rejected, Denied>;

    // These three constructors are not explicit, so the factories below can return a bare case
    // struct and have it wrapped.
    PairingResult(Accepted value) : value_(std::move(value)) {}
    PairingResult(Rejected value) : value_(std::move(value)) {}
    PairingResult(Denied value) : value_(std::move(value)) {}

    static PairingResult accepted(AuthorizationTier tier) { return Accepted{tier}; }
    static PairingResult rejected(std::int64_t attemptsLeft) { return Rejected{attemptsLeft}; }
    static PairingResult denied(std::string reason) { return Denied{std::move(reason)}; }

    const Value& value() const { return value_; }
    // Null when another case is held. The pointer leads into this object, so it must not outlive
    // the result or be used after the result is assigned.
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }

    JSON toJSON() const;
    static PairingResult fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
    friend bool operator==(const PairingResult&, const PairingResult&) = default;

private:
    Value value_;
};

}  // namespace velto
