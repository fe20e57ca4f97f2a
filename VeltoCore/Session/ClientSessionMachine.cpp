/*
 * Drives the client side of a session: each event is matched against the current state, which may
 * change, and the actions to carry out are returned. The path runs from hello through offer and
 * answer to Connecting. From there a paired client waits for its tier, while an unpaired one goes
 * through code entry, proof and result. Every failure stores its cause in the state and returns a
 * single Disconnect. The branches are tried in order, and an event that fits none of them changes
 * nothing.
 */
#include "VeltoCore/Session/ClientSessionMachine.h"

#include <string>

#include "VeltoCore/Session/PairingByeReason.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

namespace {

using ClientState = ClientSessionState;
using ClientEvent = ClientSessionEvent;
using ClientAction = ClientSessionAction;
using ClientActions = std::vector<ClientSessionAction>;

// The third wrong code ends the session; the first two only bring up ShowWrongCode.
constexpr int maximumWrongCodes = 3;

bool isPairingByeReason(const std::string& reason) {
    return reason == PairingByeReason::denied || reason == PairingByeReason::timeout;
}

}  // namespace

std::vector<ClientSessionAction> ClientSessionMachine::handle(const ClientSessionEvent& event) {
    // A finished session ignores later events, so its first outcome is kept.
    if (state_.isTerminal()) return {};

    auto fail = [&](SessionFailure failure, std::string reason) -> ClientActions {
        state_ = ClientState::Failed{std::move(failure)};
        return {ClientAction::Disconnect{std::move(reason)}};
    };

    if (state_.get<ClientState::Idle>() && event.get<ClientEvent::Connect>()) {
        state_ = ClientState::AwaitingHelloAck{};
        return {ClientAction::SendHello{}};
    }

    if (auto ack = event.get<ClientEvent::HelloAck>(); ack && state_.get<ClientState::AwaitingHelloAck>()) {
        // The version is checked before the key, so a host that fails both is reported as a
        // version mismatch.
        if (!supportedProtocolVersions().contains(ack->version)) return fail(SessionFailure::VersionMismatch{}, "version");
        // A host claiming a pairing the client never pinned is as suspect as a changed key.
        if (ack->keyMatchesPinned == false || (!ack->keyMatchesPinned && ack->paired)) {
            return fail(SessionFailure::PinnedKeyMismatch{}, "key");
        }
        // `paired` travels through AwaitingAnswer into Connecting, where it selects between code
        // entry and waiting for a tier. A matching pinned key with `paired` false is accepted and
        // leads to pairing again.
        state_ = ClientState::AwaitingAnswer{ack->paired};
        return {ClientAction::SendOffer{}};
    }

    if (auto answer = event.get<ClientEvent::Answer>()) {
        if (auto awaiting = state_.get<ClientState::AwaitingAnswer>()) {
            if (!answer->signatureValid) return fail(SessionFailure::SignatureInvalid{}, "signature");
            state_ = ClientState::Connecting{awaiting->paired};
            return {};
        }
    }

    if (auto connecting = state_.get<ClientState::Connecting>()) {
        // Only an unpaired client takes a code and only a paired one takes a tier; the opposite
        // combinations fall through and are ignored.
        if (auto computed = event.get<ClientEvent::CodeComputed>(); computed && !connecting->paired) {
            state_ = ClientState::Pairing{computed->code};
            return {ClientAction::ShowPairingEntry{computed->code}};
        }
        if (auto tier = event.get<ClientEvent::Tier>(); tier && connecting->paired) {
            state_ = ClientState::Connected{tier->tier};
            return {};
        }
    }

    if (auto pairing = state_.get<ClientState::Pairing>()) {
        if (auto entered = event.get<ClientEvent::CodeEntered>()) {
            // The typed code is compared locally, and the proof is requested only after a match.
            if (entered->code == pairing->code) {
                state_ = ClientState::AwaitingPairingResult{};
                return {ClientAction::SendProof{}};
            }
            // The state stays Pairing after a wrong code, so the user can try again. The count
            // lives in the machine and is not reset here.
            ++wrongCodeCount_;
            if (wrongCodeCount_ < maximumWrongCodes) return {ClientAction::ShowWrongCode{}};
            return fail(SessionFailure::TooManyAttempts{}, std::string(PairingByeReason::attempts));
        }
        // Before the proof is sent, only a denial counts. An accepted result arriving now is
        // ignored, so it cannot connect the session early.
        if (auto result = event.get<ClientEvent::PairingResult>()) {
            if (auto denied = result->result.get<PairingResult::Denied>()) {
                return fail(SessionFailure::PairingDenied{denied->reason}, denied->reason);
            }
        }
    }

    if (state_.get<ClientState::AwaitingPairingResult>()) {
        if (auto received = event.get<ClientEvent::PairingResult>()) {
            const PairingResult& result = received->result;
            if (auto accepted = result.get<PairingResult::Accepted>()) {
                state_ = ClientState::Connected{accepted->tier};
                return {ClientAction::PinHostKey{accepted->tier}};
            }
            if (auto rejected = result.get<PairingResult::Rejected>()) {
                // Both outcomes end the session, and the count only selects the reported cause: 2
                // attempts left gives PairingRejected, 0 gives TooManyAttempts.
                if (rejected->attemptsLeft != 0) return fail(SessionFailure::PairingRejected{}, "rejected");
                return fail(SessionFailure::TooManyAttempts{}, std::string(PairingByeReason::attempts));
            }
            // Accepted and Rejected have returned above, and the pointer is used without a test,
            // so any further result case needs its own branch before this.
            auto denied = result.get<PairingResult::Denied>();
            return fail(SessionFailure::PairingDenied{denied->reason}, denied->reason);
        }
    }

    if (auto bye = event.get<ClientEvent::RemoteBye>()) {
        bool pairingUnderWay =
            state_.get<ClientState::Pairing>() || state_.get<ClientState::AwaitingPairingResult>();
        // The same reason means different things by state: a denial or timeout counts as
        // PairingDenied only while pairing is under way, and otherwise becomes a Transport
        // failure.
        if (pairingUnderWay && isPairingByeReason(bye->reason)) {
            return fail(SessionFailure::PairingDenied{bye->reason}, bye->reason);
        }
        // Accepted only once the proof was requested; during code entry this reason is reported as
        // a Transport failure.
        if (state_.get<ClientState::AwaitingPairingResult>() && bye->reason == PairingByeReason::attempts) {
            return fail(SessionFailure::TooManyAttempts{}, bye->reason);
        }
        return fail(SessionFailure::Transport{bye->reason}, bye->reason);
    }
    if (auto error = event.get<ClientEvent::TransportError>()) {
        return fail(SessionFailure::Transport{error->reason}, error->reason);
    }
    // Events that arrive out of turn end here, as does IceConnected, which no branch handles.
    return {};
}

}  // namespace velto
