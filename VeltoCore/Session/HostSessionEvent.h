#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"

namespace velto {

// What the host session engine reports to its machine.
class HostSessionEvent {
public:
    // `pairedTier` is the stored tier when the hello says it pinned this host and the pair
    // store holds its device with the same key; absent otherwise.
    struct Hello {
        std::optional<AuthorizationTier> pairedTier;
        std::int64_t version;
        bool operator==(const Hello&) const = default;
    };
    struct Offer {
        bool signatureValid = false;
        bool operator==(const Offer&) const = default;
    };
    struct CodeComputed {
        std::string code;
        bool operator==(const CodeComputed&) const = default;
    };
    struct Proof {
        bool valid = false;
        bool operator==(const Proof&) const = default;
    };
    struct Approved {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const Approved&) const = default;
    };
    // PairingByeReason::denied when the host user refuses, ::timeout when the window runs out.
    struct Denied {
        std::string reason;
        bool operator==(const Denied&) const = default;
    };
    struct RemoteBye {
        std::string reason;
        bool operator==(const RemoteBye&) const = default;
    };
    struct TransportError {
        std::string reason;
        bool operator==(const TransportError&) const = default;
    };
    struct IceConnected {
        bool operator==(const IceConnected&) const = default;
    };
    using Value = std::variant<Hello, Offer, CodeComputed, Proof, Approved, Denied, RemoteBye, TransportError,
                               IceConnected>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    HostSessionEvent(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    bool operator==(const HostSessionEvent&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const HostSessionEvent& event);

private:
    Value value_;
};

}  // namespace velto
