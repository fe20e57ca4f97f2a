/*
 * Wraps a variant of small structs, one per kind of event, so that inputs of different origin can
 * share one queue and be compared as values. Producers pass a case struct where a SessionInput is
 * expected, and consumers ask for a case with get() or visit value(). Cases with data carry it
 * inside; the others say everything by their type.
 */
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoHost/Pairing/PairingDecision.h"
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"

namespace velto::host {

// One thing that can change a session, handed to its coordinator through the inbox.
class SessionInput {
public:
    struct Signaling {
        SignalingMessage message;
        friend bool operator==(const Signaling&, const Signaling&) = default;
    };
    struct Peer {
        transport::WebRTCPeerEvent event;
        friend bool operator==(const Peer&, const Peer&) = default;
    };
    struct Decision {
        PairingDecision decision;
        friend bool operator==(const Decision&, const Decision&) = default;
    };
    // Holds the same data as CurtainEnded; only the separate type tells the two apart in the
    // variant.
    struct CaptureGaveUp {
        std::string reason;
        friend bool operator==(const CaptureGaveUp&, const CaptureGaveUp&) = default;
    };
    struct CurtainEnded {
        std::string reason;
        friend bool operator==(const CurtainEnded&, const CurtainEnded&) = default;
    };
    // Carries no data, yet SessionInbox counts it with the signaling messages, as it counts
    // PeerEnded with the peer events.
    struct SignalingEnded {
        friend bool operator==(const SignalingEnded&, const SignalingEnded&) = default;
    };
    struct PeerEnded {
        friend bool operator==(const PeerEnded&, const PeerEnded&) = default;
    };
    struct ApprovalTimedOut {
        friend bool operator==(const ApprovalTimedOut&, const ApprovalTimedOut&) = default;
    };
    struct PreAuthDeadline {
        friend bool operator==(const PreAuthDeadline&, const PreAuthDeadline&) = default;
    };
    struct HelloDeadline {
        friend bool operator==(const HelloDeadline&, const HelloDeadline&) = default;
    };
    // A paired device took this session's place before it proved a pairing.
    struct GaveWay {
        friend bool operator==(const GaveWay&, const GaveWay&) = default;
    };
    struct LingerEnded {
        friend bool operator==(const LingerEnded&, const LingerEnded&) = default;
    };
    // Queued only by SessionInbox::requestEmergencyStop().
    struct EmergencyStop {
        friend bool operator==(const EmergencyStop&, const EmergencyStop&) = default;
    };

    using Value =
        std::variant<Signaling, Peer, Decision, CaptureGaveUp, CurtainEnded, SignalingEnded, PeerEnded,
                     ApprovalTimedOut, PreAuthDeadline, HelloDeadline, GaveWay, LingerEnded, EmergencyStop>;

    // The constraint takes this constructor out of overload resolution when the variant cannot be
    // built from the argument. A temporary is moved in, a named value copied.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    SessionInput(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit from any case

    const Value& value() const { return value_; }
    // Null when another case is held. The pointer leads into this input and is valid only while
    // the input lives and is not assigned to.
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    friend bool operator==(const SessionInput&, const SessionInput&) = default;

private:
    Value value_;
};

}  // namespace velto::host
