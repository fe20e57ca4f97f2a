#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Pairing/PairingResult.h"

namespace velto {

// One step the host session engine carries out, in the order the machine returns them.
class HostSessionAction {
public:
    struct SendHelloAck {
        bool paired = false;
        bool operator==(const SendHelloAck&) const = default;
    };
    struct ShowPairingCode {
        std::string code;
        bool operator==(const ShowPairingCode&) const = default;
    };
    // On the "control" channel.
    struct SendPairingResult {
        PairingResult result;
        bool operator==(const SendPairingResult&) const = default;
    };
    // Store the client as a paired device with this tier.
    struct PinClientKey {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const PinClientKey&) const = default;
    };
    // On the "control" channel.
    struct SendTier {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const SendTier&) const = default;
    };
    struct StartStreaming {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const StartStreaming&) const = default;
    };
    // Say bye with this reason and end the session.
    struct Disconnect {
        std::string reason;
        bool operator==(const Disconnect&) const = default;
    };
    struct SendAnswer {
        bool operator==(const SendAnswer&) const = default;
    };
    struct SendHostNonce {
        bool operator==(const SendHostNonce&) const = default;
    };
    // The proof arrived: the host user may approve now.
    struct EnableApproval {
        bool operator==(const EnableApproval&) const = default;
    };
    struct HidePairingCode {
        bool operator==(const HidePairingCode&) const = default;
    };
    using Value = std::variant<SendHelloAck, ShowPairingCode, SendPairingResult, PinClientKey, SendTier,
                               StartStreaming, Disconnect, SendAnswer, SendHostNonce, EnableApproval,
                               HidePairingCode>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    HostSessionAction(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    bool operator==(const HostSessionAction&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const HostSessionAction& action);

private:
    Value value_;
};

}  // namespace velto
