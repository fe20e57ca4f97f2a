/*
 * Holds the cause of a failed handshake as exactly one case of a variant, so code can branch on
 * the kind of failure without comparing text. Only PairingDenied and Transport carry a reason
 * string. Both Failed states store a value of this type, and equality compares the case and its
 * reason.
 */
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

// How a session's handshake failed; shared by the host and the client machines.
class SessionFailure {
public:
    // On the host this also covers a pairing window that ran out; `reason` tells the two apart.
    struct PairingDenied {
        std::string reason;
        bool operator==(const PairingDenied&) const = default;
    };
    // The host machine also uses this for a bye from the client, with the reason the bye gave.
    struct Transport {
        std::string reason;
        bool operator==(const Transport&) const = default;
    };
    struct VersionMismatch {
        bool operator==(const VersionMismatch&) const = default;
    };
    struct SignatureInvalid {
        bool operator==(const SignatureInvalid&) const = default;
    };
    struct PinnedKeyMismatch {
        bool operator==(const PinnedKeyMismatch&) const = default;
    };
    struct PairingRejected {
        bool operator==(const PairingRejected&) const = default;
    };
    // The host machine sets this on the third invalid proof.
    struct TooManyAttempts {
        bool operator==(const TooManyAttempts&) const = default;
    };
    using Value = std::variant<PairingDenied, Transport, VersionMismatch, SignatureInvalid, PinnedKeyMismatch,
                               PairingRejected, TooManyAttempts>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    SessionFailure(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    // Null unless `Case` is the one held; the pointer lasts only as long as this object keeps that
    // case.
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    bool operator==(const SessionFailure&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const SessionFailure& failure);

private:
    Value value_;
};

}  // namespace velto
