/*
 * Defines the inputs of the client session machine as one value type that holds exactly one case
 * with its payload. A case converts implicitly to an event, and the machine picks it out again
 * with get(), which yields null for every other case. Equality compares both the case and its
 * payload.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Pairing/PairingResult.h"

namespace velto {

// What a client session engine reports to its machine.
class ClientSessionEvent {
public:
    struct Connect {
        bool operator==(const Connect&) const = default;
    };
    // `keyMatchesPinned` is absent when the client pinned no key for this host.
    struct HelloAck {
        bool paired = false;
        // Three states matter: false ends the session, true lets it go on, and absent lets it go
        // on only when `paired` is false.
        std::optional<bool> keyMatchesPinned;
        std::int64_t version;
        bool operator==(const HelloAck&) const = default;
    };
    struct Answer {
        // The default counts as a failed check, so an answer must be marked valid explicitly.
        bool signatureValid = false;
        bool operator==(const Answer&) const = default;
    };
    struct CodeComputed {
        // The machine stores this code and compares each CodeEntered with it.
        std::string code;
        bool operator==(const CodeComputed&) const = default;
    };
    // The code the client's user typed.
    struct CodeEntered {
        std::string code;
        bool operator==(const CodeEntered&) const = default;
    };
    struct PairingResult {
        // The qualifier is needed because the plain name means the enclosing struct here.
        velto::PairingResult result;
        bool operator==(const PairingResult&) const = default;
    };
    struct Tier {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const Tier&) const = default;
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
    using Value = std::variant<Connect, HelloAck, Answer, CodeComputed, CodeEntered, PairingResult, Tier, RemoteBye,
                               TransportError, IceConnected>;

    // The constraint drops unrelated types during overload resolution, so they are not seen as
    // convertible to an event.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ClientSessionEvent(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        // The pointer refers into this event and must not outlive it.
        return std::get_if<Case>(&value_);
    }
    bool operator==(const ClientSessionEvent&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const ClientSessionEvent& event);

private:
    Value value_;
};

}  // namespace velto
