/*
 * Holds one step of the client's handshake as a variant of small structs, each carrying just the
 * data of that step. Moving on means assigning a new case, so nothing from the step before
 * lingers. Readers ask for one case with get() or visit value(). There is no default constructor,
 * so whoever holds a state must name its first case.
 */
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Session/SessionFailure.h"

namespace velto {

// Where a client session's handshake stands.
class ClientSessionState {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct AwaitingHelloAck {
        bool operator==(const AwaitingHelloAck&) const = default;
    };
    // `paired`: the host's helloAck declared this client paired.
    struct AwaitingAnswer {
        bool paired = false;
        bool operator==(const AwaitingAnswer&) const = default;
    };
    struct Connecting {
        bool paired = false;
        bool operator==(const Connecting&) const = default;
    };
    // `code` is the client's own derivation of the code the host shows.
    struct Pairing {
        std::string code;
        bool operator==(const Pairing&) const = default;
    };
    struct AwaitingPairingResult {
        bool operator==(const AwaitingPairingResult&) const = default;
    };
    struct Connected {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const Connected&) const = default;
    };
    // SessionFailure has no default constructor either, so a Failed cannot be made without a
    // cause.
    struct Failed {
        SessionFailure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    using Value = std::variant<Idle, AwaitingHelloAck, AwaitingAnswer, Connecting, Pairing, AwaitingPairingResult,
                               Connected, Failed, Closed>;

    // Without the constraint, copying a non-const ClientSessionState would choose this template
    // over the copy constructor.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ClientSessionState(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    // Null when another case is held. The pointer leads into this object, so do not use it after a
    // new state is assigned.
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    bool isTerminal() const { return get<Failed>() || get<Closed>(); }
    // Equal means the same case with equal fields: Connecting{true} differs from
    // AwaitingAnswer{true}.
    bool operator==(const ClientSessionState&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const ClientSessionState& state);

private:
    Value value_;
};

}  // namespace velto
