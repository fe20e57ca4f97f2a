/*
 * Holds one of fourteen control message kinds in a variant and converts it to and from JSON. Kinds
 * are separate structs even where their fields match, so the type alone says what a payload means.
 * A sender builds a struct, lets it convert to the message and calls encoded; a receiver calls
 * decode, then asks get for a kind or visits value. Construction checks nothing: lengths and
 * payload rules are applied during the JSON conversion.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Pairing/PairingResult.h"
#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Protocol/DisplayReadiness.h"
#include "VeltoCore/Protocol/PrivacyCurtainState.h"
#include "VeltoCore/Protocol/SessionCapabilities.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// The "control" channel's message: {"type": kind, "body": payload}, sorted keys, "/" escaped.
// Some case names equal the payload types they carry, so the payloads are named with velto::.
class ControlMessage {
public:
    // Length of the pairing nonces and of the proof.
    static constexpr std::size_t pairingFieldBytes = 32;

    // The data must be pairingFieldBytes long by the time the message is encoded; another size
    // makes toJSON throw.
    struct PairingNonce {
        Bytes data;
        friend bool operator==(const PairingNonce&, const PairingNonce&) = default;
    };
    struct HostPairingNonce {
        Bytes data;
        friend bool operator==(const HostPairingNonce&, const HostPairingNonce&) = default;
    };
    // Same layout as the two nonces but a distinct alternative, so a proof never compares equal to
    // a message holding a nonce with the same bytes.
    struct PairingProof {
        Bytes data;
        friend bool operator==(const PairingProof&, const PairingProof&) = default;
    };
    struct PairingResult {
        velto::PairingResult result;
        friend bool operator==(const PairingResult&, const PairingResult&) = default;
    };
    struct Tier {
        AuthorizationTier tier;
        friend bool operator==(const Tier&, const Tier&) = default;
    };
    struct DisplayReadiness {
        velto::DisplayReadiness readiness;
        friend bool operator==(const DisplayReadiness&, const DisplayReadiness&) = default;
    };
    struct SelectDisplay {
        std::uint32_t displayID = 0;
        friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
    };
    struct Capabilities {
        SessionCapabilities capabilities;
        friend bool operator==(const Capabilities&, const Capabilities&) = default;
    };
    // Carries nothing, and is written with an empty object as its body.
    struct EmergencyStop {
        friend bool operator==(const EmergencyStop&, const EmergencyStop&) = default;
    };
    struct DesktopLayout {
        velto::DesktopLayout layout;
        friend bool operator==(const DesktopLayout&, const DesktopLayout&) = default;
    };
    struct DesktopLayoutAccepted {
        UUID sessionID;
        friend bool operator==(const DesktopLayoutAccepted&, const DesktopLayoutAccepted&) = default;
    };
    // Has the same body as DesktopLayoutAccepted; on the wire the type string alone tells them
    // apart.
    struct DesktopInputReady {
        UUID sessionID;
        friend bool operator==(const DesktopInputReady&, const DesktopInputReady&) = default;
    };
    struct PrivacyCurtainRequest {
        bool enabled = false;
        friend bool operator==(const PrivacyCurtainRequest&, const PrivacyCurtainRequest&) = default;
    };
    struct PrivacyCurtainState {
        velto::PrivacyCurtainState state;
        friend bool operator==(const PrivacyCurtainState&, const PrivacyCurtainState&) = default;
    };

    using Value = std::variant<PairingNonce, HostPairingNonce, PairingProof, PairingResult, Tier, DisplayReadiness,
                               SelectDisplay, Capabilities, EmergencyStop, DesktopLayout, DesktopLayoutAccepted,
                               DesktopInputReady, PrivacyCurtainRequest, PrivacyCurtainState>;

    // Implicit, so that fromJSON can return a case struct where a message is expected. The
    // constraint drops this template when the argument is itself a ControlMessage, leaving that to
    // the copy and move constructors.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ControlMessage(Case&& value) : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    // Null when another kind is held. The pointer refers into this message, so it must not outlive
    // it or be used after an assignment to it.
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }
    // The "type" string of this message's kind.
    std::string_view kind() const;

    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;

    JSON toJSON() const;
    // codingPath is where value sits in an enclosing document and starts the paths of failures;
    // decode leaves it empty for the root.
    static ControlMessage fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    Bytes encoded() const;
    static ControlMessage decode(ByteView data);

private:
    // The order of the alternatives matters, since kind looks the name up by index.
    Value value_;
};

}  // namespace velto
