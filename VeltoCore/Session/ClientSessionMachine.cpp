#include "VeltoCore/Session/ClientSessionMachine.h"

#include <string>

#include "VeltoCore/Session/PairingByeReason.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

namespace {

using State = ClientSessionState;
using Event = ClientSessionEvent;
using Action = ClientSessionAction;
using Actions = std::vector<ClientSessionAction>;

constexpr int maximumWrongCodes = 3;

bool isPairingByeReason(const std::string& reason) {
    return reason == PairingByeReason::denied || reason == PairingByeReason::timeout;
}

}  // namespace

std::vector<ClientSessionAction> ClientSessionMachine::handle(const ClientSessionEvent& event) {
    if (state_.isTerminal()) return {};

    auto fail = [&](SessionFailure failure, std::string reason) -> Actions {
        state_ = State::Failed{std::move(failure)};
        return {Action::Disconnect{std::move(reason)}};
    };

    if (state_.get<State::Idle>() && event.get<Event::Connect>()) {
        state_ = State::AwaitingHelloAck{};
        return {Action::SendHello{}};
    }

    if (auto ack = event.get<Event::HelloAck>(); ack && state_.get<State::AwaitingHelloAck>()) {
        if (!supportedProtocolVersions().contains(ack->version)) return fail(SessionFailure::VersionMismatch{}, "version");
        // A host claiming a pairing the client never pinned is as suspect as a changed key.
        if (ack->keyMatchesPinned == false || (!ack->keyMatchesPinned && ack->paired)) {
            return fail(SessionFailure::PinnedKeyMismatch{}, "key");
        }
        state_ = State::AwaitingAnswer{ack->paired};
        return {Action::SendOffer{}};
    }

    if (auto answer = event.get<Event::Answer>()) {
        if (auto awaiting = state_.get<State::AwaitingAnswer>()) {
            if (!answer->signatureValid) return fail(SessionFailure::SignatureInvalid{}, "signature");
            state_ = State::Connecting{awaiting->paired};
            return {};
        }
    }

    if (auto connecting = state_.get<State::Connecting>()) {
        if (auto computed = event.get<Event::CodeComputed>(); computed && !connecting->paired) {
            state_ = State::Pairing{computed->code};
            return {Action::ShowPairingEntry{computed->code}};
        }
        if (auto tier = event.get<Event::Tier>(); tier && connecting->paired) {
            state_ = State::Connected{tier->tier};
            return {};
        }
    }

    if (auto pairing = state_.get<State::Pairing>()) {
        if (auto entered = event.get<Event::CodeEntered>()) {
            if (entered->code == pairing->code) {
                state_ = State::AwaitingPairingResult{};
                return {Action::SendProof{}};
            }
            ++wrongCodeCount_;
            if (wrongCodeCount_ < maximumWrongCodes) return {Action::ShowWrongCode{}};
            return fail(SessionFailure::TooManyAttempts{}, std::string(PairingByeReason::attempts));
        }
        if (auto result = event.get<Event::PairingResult>()) {
            if (auto denied = result->result.get<PairingResult::Denied>()) {
                return fail(SessionFailure::PairingDenied{denied->reason}, denied->reason);
            }
        }
    }

    if (state_.get<State::AwaitingPairingResult>()) {
        if (auto received = event.get<Event::PairingResult>()) {
            const PairingResult& result = received->result;
            if (auto accepted = result.get<PairingResult::Accepted>()) {
                state_ = State::Connected{accepted->tier};
                return {Action::PinHostKey{accepted->tier}};
            }
            if (auto rejected = result.get<PairingResult::Rejected>()) {
                if (rejected->attemptsLeft != 0) return fail(SessionFailure::PairingRejected{}, "rejected");
                return fail(SessionFailure::TooManyAttempts{}, std::string(PairingByeReason::attempts));
            }
            auto denied = result.get<PairingResult::Denied>();
            return fail(SessionFailure::PairingDenied{denied->reason}, denied->reason);
        }
    }

    if (auto bye = event.get<Event::RemoteBye>()) {
        bool pairingUnderWay = state_.get<State::Pairing>() || state_.get<State::AwaitingPairingResult>();
        if (pairingUnderWay && isPairingByeReason(bye->reason)) {
            return fail(SessionFailure::PairingDenied{bye->reason}, bye->reason);
        }
        if (state_.get<State::AwaitingPairingResult>() && bye->reason == PairingByeReason::attempts) {
            return fail(SessionFailure::TooManyAttempts{}, bye->reason);
        }
        return fail(SessionFailure::Transport{bye->reason}, bye->reason);
    }
    if (auto error = event.get<Event::TransportError>()) {
        return fail(SessionFailure::Transport{error->reason}, error->reason);
    }
    return {};
}

}  // namespace velto
