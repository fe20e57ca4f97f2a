#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Session/SessionFailure.h"

namespace velto {

// Where a host session's handshake stands.
class HostSessionState {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // helloAck sent; `pairedTier` is the stored tier of an already paired client.
    struct AwaitingOffer {
        std::optional<AuthorizationTier> pairedTier;
        bool operator==(const AwaitingOffer&) const = default;
    };
    // Answer sent; the peer connection is being set up.
    struct Connecting {
        std::optional<AuthorizationTier> pairedTier;
        bool operator==(const Connecting&) const = default;
    };
    struct Pairing {
        std::string code;
        std::int64_t attemptsLeft;
        bool operator==(const Pairing&) const = default;
    };
    struct AwaitingApproval {
        std::string code;
        bool operator==(const AwaitingApproval&) const = default;
    };
    struct Connected {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const Connected&) const = default;
    };
    struct Failed {
        SessionFailure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    using Value = std::variant<Idle, AwaitingOffer, Connecting, Pairing, AwaitingApproval, Connected, Failed, Closed>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    HostSessionState(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    // `failed` and `closed`: nothing leaves them.
    bool isTerminal() const { return get<Failed>() || get<Closed>(); }
    bool operator==(const HostSessionState&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const HostSessionState& state);

private:
    Value value_;
};

}  // namespace velto
