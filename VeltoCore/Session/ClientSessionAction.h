#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"

namespace velto {

// One step a client session engine carries out, in the order the machine returns them.
class ClientSessionAction {
public:
    struct SendHello {
        bool operator==(const SendHello&) const = default;
    };
    struct SendOffer {
        bool operator==(const SendOffer&) const = default;
    };
    // Ask the user to type the code the host shows.
    struct ShowPairingEntry {
        std::string code;
        bool operator==(const ShowPairingEntry&) const = default;
    };
    struct ShowWrongCode {
        bool operator==(const ShowWrongCode&) const = default;
    };
    struct SendProof {
        bool operator==(const SendProof&) const = default;
    };
    // Remember the host's key and the granted tier.
    struct PinHostKey {
        AuthorizationTier tier = AuthorizationTier::viewOnly;
        bool operator==(const PinHostKey&) const = default;
    };
    struct Disconnect {
        std::string reason;
        bool operator==(const Disconnect&) const = default;
    };
    using Value = std::variant<SendHello, SendOffer, ShowPairingEntry, ShowWrongCode, SendProof, PinHostKey, Disconnect>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ClientSessionAction(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    bool operator==(const ClientSessionAction&) const = default;

    friend std::ostream& operator<<(std::ostream& out, const ClientSessionAction& action);

private:
    Value value_;
};

}  // namespace velto
