/*
 * Runs the host's handshake as a table of state and event: handle() picks a Step overload by the
 * current state, which sets the next state and returns the actions to carry out. Both kinds of
 * client pass hello and offer to reach Connecting. There a paired client goes straight to
 * Connected once ICE connects, while an unpaired one must first give a valid proof of the code and
 * then be approved by the host user. Failures from any step end in Failed, which ignores all later
 * events.
 */
#include "VeltoCore/Session/HostSessionMachine.h"

#include <string>

#include "VeltoCore/Session/PairingByeReason.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

namespace {

using State = HostSessionState;
using Event = HostSessionEvent;
using Action = HostSessionAction;
using Actions = std::vector<HostSessionAction>;

// The machine's moves: each returns the actions of one row of the table, or nothing for
// an event the current state ignores.
struct Step {
    // Refers to the machine's own state_, so assigning it is the transition. The state passed to
    // each call is a separate copy and stays readable afterwards.
    State& state;

    Actions fail(SessionFailure failure, Actions actions) {
        state = State::Failed{std::move(failure)};
        return actions;
    }

    // While the pairing prompt is up, hiding it comes first whenever the session ends.
    Actions endWhilePrompting(const std::string& reason) {
        return fail(SessionFailure::Transport{reason}, {Action::HidePairingCode{}, Action::Disconnect{reason}});
    }

    Actions endWithTransport(const std::string& reason) {
        return fail(SessionFailure::Transport{reason}, {Action::Disconnect{reason}});
    }

    Actions operator()(const State::Idle&, const Event& event) {
        if (auto hello = event.get<Event::Hello>()) {
            // Checked before anything else, so a client with an unsupported version gets no
            // helloAck, only the disconnect.
            if (!supportedProtocolVersions().contains(hello->version)) {
                return fail(SessionFailure::VersionMismatch{}, {Action::Disconnect{"version"}});
            }
            state = State::AwaitingOffer{hello->pairedTier};
            return {Action::SendHelloAck{hello->pairedTier.has_value()}};
        }
        return endOnTransportFailure(event);
    }

    Actions operator()(const State::AwaitingOffer& s, const Event& event) {
        if (auto offer = event.get<Event::Offer>()) {
            if (!offer->signatureValid) {
                return fail(SessionFailure::SignatureInvalid{}, {Action::Disconnect{"signature"}});
            }
            state = State::Connecting{s.pairedTier};
            return {Action::SendAnswer{}};
        }
        return endOnTransportFailure(event);
    }

    Actions operator()(const State::Connecting& s, const Event& event) {
        // Only an unpaired client needs a code. For a paired one this event falls through and is
        // ignored.
        if (auto computed = event.get<Event::CodeComputed>(); computed && !s.pairedTier) {
            state = State::Pairing{computed->code, 3};
            return {Action::ShowPairingCode{computed->code}, Action::SendHostNonce{}};
        }
        // Requires a stored tier, so a connection alone never lets an unpaired client stream; it
        // has to go through Pairing.
        if (event.get<Event::IceConnected>() && s.pairedTier) {
            AuthorizationTier tier = *s.pairedTier;
            state = State::Connected{tier};
            return {Action::SendTier{tier}, Action::StartStreaming{tier}};
        }
        return endOnTransportFailure(event);
    }

    Actions operator()(const State::Pairing& s, const Event& event) {
        if (auto proof = event.get<Event::Proof>()) {
            if (proof->valid) {
                state = State::AwaitingApproval{s.code};
                return {Action::EnableApproval{}};
            }
            // Pairing starts with 3 attempts: the first invalid proof leaves 2, the second 1, and
            // the third leaves 0 and ends the session.
            std::int64_t left = s.attemptsLeft - 1;
            if (left > 0) {
                state = State::Pairing{s.code, left};
                return {Action::SendPairingResult{PairingResult::rejected(left)}};
            }
            // The result goes out before Disconnect, which ends the session. The reason is
            // converted explicitly because a string_view does not turn into a std::string by
            // itself.
            return fail(SessionFailure::TooManyAttempts{},
                        {Action::HidePairingCode{}, Action::SendPairingResult{PairingResult::rejected(0)},
                         Action::Disconnect{std::string(PairingByeReason::attempts)}});
        }
        return endWhilePairing(event);
    }

    Actions operator()(const State::AwaitingApproval&, const Event& event) {
        if (auto approved = event.get<Event::Approved>()) {
            state = State::Connected{approved->tier};
            // The key is pinned before the client hears that it was accepted. The tier travels in
            // the pairing result, so no SendTier is needed here.
            return {Action::HidePairingCode{}, Action::PinClientKey{approved->tier},
                    Action::SendPairingResult{PairingResult::accepted(approved->tier)},
                    Action::StartStreaming{approved->tier}};
        }
        return endWhilePairing(event);
    }

    Actions operator()(const State::Connected&, const Event& event) { return endOnTransportFailure(event); }

    Actions operator()(const State::Failed&, const Event&) { return {}; }
    Actions operator()(const State::Closed&, const Event&) { return {}; }

    // Shared by Pairing and AwaitingApproval, the two states with the prompt up. An Approved that
    // comes in Pairing, before a valid proof, ends here and does nothing.
    Actions endWhilePairing(const Event& event) {
        if (auto denied = event.get<Event::Denied>()) {
            return fail(SessionFailure::PairingDenied{denied->reason},
                        {Action::HidePairingCode{}, Action::SendPairingResult{PairingResult::denied(denied->reason)},
                         Action::Disconnect{denied->reason}});
        }
        if (auto bye = event.get<Event::RemoteBye>()) return endWhilePrompting(bye->reason);
        if (auto error = event.get<Event::TransportError>()) return endWhilePrompting(error->reason);
        return {};
    }

    // For states without a prompt. A bye from the client is treated like a transport error, and
    // its reason is passed on.
    Actions endOnTransportFailure(const Event& event) {
        if (auto bye = event.get<Event::RemoteBye>()) return endWithTransport(bye->reason);
        if (auto error = event.get<Event::TransportError>()) return endWithTransport(error->reason);
        return {};
    }
};

}  // namespace

std::vector<HostSessionAction> HostSessionMachine::handle(const HostSessionEvent& event) {
    const HostSessionState current = state_;  // the step replaces state_ while reading this
    return std::visit([&](const auto& s) { return Step{state_}(s, event); }, current.value());
}

}  // namespace velto
