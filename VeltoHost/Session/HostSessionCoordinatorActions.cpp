// Carrying out the handshake machine's actions: signalling replies, the pairing window,
// pinning, the control-channel sends, the end of the session and the linger after the bye.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

namespace asio = boost::asio;
using HA = HostSessionAction;

// Each branch is awaited to its end before this returns, and a failed step leaves as a
// SessionError carrying a short reason. The acknowledged flag is consumed by the first
// SendHelloAck, so it can suppress one reply at most.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::perform(const HostSessionAction& action) {
    if (auto ack = action.get<HA::SendHelloAck>()) {
        // The host service acknowledged the hello it read before this session was made.
        if (!std::exchange(helloAcknowledged_, false)) co_await sendHelloAck(ack->paired);
    } else if (action.get<HA::SendAnswer>()) {
        co_await sendAnswer();
    } else if (action.get<HA::ShowPairingCode>() || action.get<HA::SendHostNonce>() ||
               action.get<HA::EnableApproval>() || action.get<HA::HidePairingCode>()) {
        co_await performPairingAction(action);
    } else if (auto pin = action.get<HA::PinClientKey>()) {
        // An emergency stop can be raised from another thread while earlier actions wait, so it is
        // checked right before the write; otherwise a stopped session could still store a pairing.
        if (inbox_->isEmergencyStopped()) throw SessionError("emergency_stop");
        pinClientKey(pin->tier);
    } else if (auto result = action.get<HA::SendPairingResult>()) {
        {
            ControlMessage message = ControlMessage::PairingResult{result->result};
            co_await sendControl(message);
        }
    } else if (auto tier = action.get<HA::SendTier>()) {
        {
            ControlMessage message = ControlMessage::Tier{tier->tier};
            co_await sendControl(message);
        }
    } else if (auto start = action.get<HA::StartStreaming>()) {
        co_await startStreaming(start->tier);
    } else if (auto disconnect = action.get<HA::Disconnect>()) {
        co_await end(disconnect->reason);
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::performPairingAction(const HostSessionAction& action) {
    if (auto show = action.get<HA::ShowPairingCode>()) {
        co_await showPairingCode(show->code);
    } else if (action.get<HA::SendHostNonce>()) {
        {
            // The helloAck carried only a commitment to this nonce; the nonce itself goes out
            // here, so the client can compare the two.
            ControlMessage message = ControlMessage::HostPairingNonce{hostNonce_};
            co_await sendControl(message);
        }
    } else if (action.get<HA::EnableApproval>()) {
        // The step owns its own reference to the prompt and never touches the coordinator, whose
        // state belongs to the strand.
        auto prompt = prompt_;
        std::function<void()> step = [prompt] { prompt->setProofReceived(true); };
        co_await onMainThread(std::move(step));
    } else if (action.get<HA::HidePairingCode>()) {
        co_await hidePairingCode();
    }
}

// The message is taken by reference across a suspension, so the caller must keep it alive until
// the await completes.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendControl(const ControlMessage& message) {
    try {
        co_await peer_->send(message.encoded(), "control");
    } catch (const std::exception&) {
        throw SessionError("webrtc");
    }
}

HelloAck HostSessionCoordinator::helloAck(const DeviceSigner& signer, const std::string& hostName,
                                          const Bytes& hostNonce, bool paired, SessionCapabilities capabilities) {
    // The device ID is derived from the same key that is sent, so the two cannot disagree.
    const Bytes& key = signer.publicKey();
    return HelloAck(DeviceID(key), hostName, key, paired, veltoProtocolVersion, ShortAuthString::commitment(hostNonce),
                    capabilities);
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendHelloAck(bool paired) {
    try {
        co_await channel_->send(
            SignalingMessage::helloAck(helloAck(*signer_, hostName_, hostNonce_, paired, sessionCapabilities_)));
    } catch (const std::exception&) {
        throw SessionError("connection");
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendAnswer() {
    // The client's offer must have been stored before the machine asks for an answer.
    if (!offer_) throw SessionError("negotiation");
    // Declared outside the first try so that each stage keeps its own reason: accepting the offer
    // or signing fails as "negotiation", sending the finished answer as "connection".
    std::optional<SignedSDP> answer;
    try {
        auto sdp = co_await peer_->acceptOffer(offer_->sdp());
        answer.emplace(std::move(sdp), *signer_);
    } catch (const std::exception&) {
        throw SessionError("negotiation");
    }
    try {
        co_await channel_->send(SignalingMessage::answer(std::move(*answer)));
    } catch (const std::exception&) {
        throw SessionError("connection");
    }
}

// There is no suspension in here, so nothing else on the strand can change the hello or the name
// between the check and the upsert.
void HostSessionCoordinator::pinClientKey(AuthorizationTier tier) {
    if (!hello_) throw SessionError("store");
    PairedDevice device{hello_->deviceID, clientName_, hello_->publicKey, tier, PairingDate::now()};
    try {
        pairStore_->upsert(device);
    } catch (const std::exception&) {
        throw SessionError("store");
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::showPairingCode(std::string code) {
    auto prompt = prompt_;
    std::function<void()> step = [prompt, code] { prompt->setCode(code); };
    co_await onMainThread(std::move(step));
    // Set once the prompt has the code; hidePairingCode() reads it to decide whether an attempt
    // has to be recorded.
    codeShown_ = true;
    // The machine shows a code at most once per session; a timer already there is dropped.
    auto inbox = inbox_;
    auto& sleeper = sleeper_;
    auto timeout = approvalTimeout_;
    // The timer only posts to the inbox, so the timeout is handled in turn by the run loop. It
    // captures no coordinator, and the sleeper it refers to must outlive it.
    approvalTimer_ = spawnCancellable([inbox, &sleeper, timeout]() -> Awaitable<void> {
        co_await sleeper.sleep(timeout);
        // A sleep that returns after cancellation must not post, or a decided pairing would still
        // see a timeout.
        if (!co_await isCancelled()) inbox->post(SessionInput::ApprovalTimedOut{});
    });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::hidePairingCode() {
    if (approvalTimer_) {
        approvalTimer_->cancel();
        approvalTimer_.reset();
    }
    if (codeShown_) {
        // Cleared before recording, so a repeated hide records nothing more. A code hidden once
        // the machine is connected records true; hidden in any other state it records false.
        codeShown_ = false;
        pairingThrottle_->record(isConnected());
    }
    auto prompt = prompt_;
    std::function<void()> step = [prompt] {
        prompt->setProofReceived(false);
        prompt->setCode(std::nullopt);
    };
    co_await onMainThread(std::move(step));
    // Released only after the prompt is cleared, so the slot stays held while this session's code
    // may still be on screen. This also runs when no code was shown.
    pairingSlots_->release(sessionID_);
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::end(std::string reason) {
    // Set before the first suspension, so other calls that run on the strand during the awaits
    // below already see the session as finished.
    finished_ = true;
    co_await stopCurtain(CurtainStopReason::sessionEnded);
    recordEndReason(reason);
    // The reason may be the client's own bye text.
    log_.notice("session " + sessionID_.uuidString() + " ending: " + peerTextExcerpt(reason, SignalingMessage::maxReasonBytes));
    // With the remote side gone there is nobody to read a bye, and byeSent_ stays as it was.
    if (remoteGone_) co_return;
    try {
        co_await channel_->send(SignalingMessage::bye(reason));
        byeSent_ = true;
    } catch (const std::exception&) {
        // A failed bye is not an error, since the session is ending anyway; the flag just records
        // that none went out.
        byeSent_ = false;
    }
}

// Keeps taking inputs for up to 500 ms, until signalling ends, the timer fires or an emergency
// stop arrives. Other inputs are taken and dropped.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::linger() {
    auto inbox = inbox_;
    auto& sleeper = sleeper_;
    // Posts also when its sleep is cancelled.
    auto sleep = spawnCancellable([inbox, &sleeper]() -> Awaitable<void> {
        // A throwing sleep is swallowed so that the post below still happens and wakes a loop
        // waiting on the inbox.
        try {
            co_await sleeper.sleep(lingerDuration);
        } catch (const std::exception&) {
        }
        inbox->post(SessionInput::LingerEnded{});
    });
    // A cancellation that comes while an input is handled is seen here, not by the next wait.
    while (!co_await isTaskCancelled()) {
        auto input = co_await inbox_->stream().next(asio::use_awaitable);
        // An empty result means the stream has nothing more to give, so waiting on would be
        // pointless.
        if (!input) break;
        inbox_->markTaken(*input);
        if (input->get<SessionInput::SignalingEnded>() || input->get<SessionInput::LingerEnded>() ||
            input->get<SessionInput::EmergencyStop>()) {
            break;
        }
    }
    // After an early exit this cuts the sleep short; the LingerEnded it then posts is no longer
    // read by this loop.
    sleep->cancel();
}

}  // namespace velto::host
