// The client's signalling (hello, offer, candidates), the peer's events and the "control"
// channel, turned into machine events and the coordinator's bookkeeping.
#include "VeltoCore/Pairing/DisplayName.h"
#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoHost/Session/HostSessionCoordinator.h"

#include <utility>

#include "VeltoTransport/Peer/WebRTCPeerError.h"

namespace velto::host {

using transport::WebRTCPeerConnectionState;
using transport::WebRTCPeerEvent;

namespace {

// Wraps a short reason string in the event that the handlers below hand to apply whenever they
// refuse a message or lose the connection.
HostSessionEvent transportError(std::string reason) { return HostSessionEvent::TransportError{std::move(reason)}; }

}  // namespace

// The checks run from those that only read the hello to those that use up something shared, and
// members are written only after the last one. A set hello_ therefore means that the hello passed
// them all, which the offer, candidate and proof handlers rely on.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleHello(Hello hello) {
    if (!machine_.state().get<HostSessionState::Idle>()) {
        co_await apply(transportError("protocol"));
        co_return;
    }
    // The device ID has to follow from the public key in the same hello, so a client cannot claim
    // another device's ID alongside its own key. When expectedPeerID_ is set, only that one device
    // gets through.
    if (hello.deviceID != DeviceID(hello.publicKey) || (expectedPeerID_ && hello.deviceID != *expectedPeerID_)) {
        co_await apply(transportError("identity"));
        co_return;
    }
    // A version mismatch reaches the machine as a Hello event carrying the client's version, not
    // as a transport error. Nothing from such a hello is stored.
    if (hello.protocolVersion != veltoProtocolVersion) {
        {
            HostSessionEvent event = HostSessionEvent::Hello{std::nullopt, hello.protocolVersion};
            co_await apply(std::move(event));
        }
        co_return;
    }
    if (hello.capabilities.validationProblem()) {
        co_await apply(transportError("protocol"));
        co_return;
    }
    // A client that does not report a pinned host counts as unpaired even if the store still has
    // its record, and has to pair again.
    std::optional<PairedDevice> paired = hello.pinnedHost ? pairedDevice(hello) : std::nullopt;
    if (!paired) {
        if (pairedOnly_) {
            log_.notice("refusing an unpaired session: the last slot is kept for paired devices");
            co_await apply(transportError("busy"));
            co_return;
        }
        // A pairing the list cannot keep is refused before the host user is asked to allow it.
        if (auto why = pairStore_->whyNotWritable()) {
            log_.notice("refusing to pair: the paired devices cannot be saved: " + *why);
            co_await apply(transportError("store"));
            co_return;
        }
        // This only looks at the slot. It is taken later, in computePairingCode, where another
        // session may have got there first, so that call checks the result again.
        if (pairingSlots_->isHeldByOther(sessionID_)) {
            co_await apply(transportError("busy"));
            co_return;
        }
        // The token is taken last, so a hello refused for an unwritable store or a busy slot does
        // not use up the pairing rate.
        if (!pairingThrottle_->takeToken()) {
            log_.notice("refusing an unpaired session: pairing rate limit");
            co_await apply(transportError("busy"));
            co_return;
        }
    }
    clientName_ = DisplayName::sanitized(hello.name, "Unnamed device");
    // From here on, a set pinnedKey_ is what marks the client as paired: handleOffer checks the
    // offer against it and asks for proof of the pairing only when it is there.
    pinnedKey_ = paired ? std::optional<Bytes>(paired->publicKey) : std::nullopt;
    // The name has to be read before this move; everything after it uses hello_.
    hello_ = std::move(hello);
    auto prompt = prompt_;
    auto name = clientName_;
    std::function<void()> step = [prompt, name] { prompt->setDeviceName(name); };
    co_await onMainThread(std::move(step));
    // Stored before the Hello event is applied, so that whatever the event sets off finds the
    // negotiated capabilities in place.
    sessionCapabilities_ = negotiatedCapabilities(*hello_, curtainEnvironment_);
    // Stays empty for an unpaired client. The version mismatch above also sends an empty tier, so
    // the version in the event is what tells the two apart.
    std::optional<AuthorizationTier> tier;
    if (paired) tier = paired->tier;
    {
        HostSessionEvent event = HostSessionEvent::Hello{tier, veltoProtocolVersion};
        co_await apply(std::move(event));
    }
}

// Keeps what both sides offer, then lets the local environment veto the curtain. If both offer it
// but the environment has it disabled, the result is false, and renegotiate cannot raise it again
// because it combines the new value with this one.
SessionCapabilities HostSessionCoordinator::negotiatedCapabilities(const Hello& hello,
                                                                  const PrivacyCurtainEnvironment& curtain) {
    auto negotiated = SessionCapabilities::hostCapabilityOffer.intersect(hello.capabilities);
    if (negotiated.privacyCurtain) negotiated.privacyCurtain = curtain.isEnabled();
    return negotiated;
}

// Both the ID and the stored key have to match. A store that cannot be read gives the same answer
// as an unknown device, so a read failure leads to pairing and never to a paired tier.
std::optional<PairedDevice> HostSessionCoordinator::pairedDevice(const Hello& hello) {
    try {
        auto device = pairStore_->device(hello.deviceID);
        if (!device || device->publicKey != hello.publicKey) return std::nullopt;
        return device;
    } catch (const std::exception& error) {
        log_.error(std::string("pair store unreadable, treating the client as unpaired: ") + error.what());
        return std::nullopt;
    }
}

// Judges the offer in two steps: first whether it is signed by the key from the hello, then, for a
// paired client, whether it may count as proof of the pairing. An invalid offer is still reported
// to the machine, as Offer with false, and is not stored.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleOffer(SignedSDP offer) {
    if (!machine_.state().get<HostSessionState::AwaitingOffer>() || !hello_) {
        co_await apply(transportError("protocol"));
        co_return;
    }
    // Without a pinned key, the key comparison alone binds the offer to the hello.
    bool valid = offer.verify() && offer.publicKey() == hello_->publicKey && (!pinnedKey_ || offer.verify(*pinnedKey_));
    if (valid && pinnedKey_) {
        // A paired device's signed offer proves its pairing, but only at its first use: anyone
        // who saw it can send it again. (One the host service took as proof is spent already.)
        bool fresh = helloAcknowledged_ || !spentOffers_ || spentOffers_->spend(hello_->deviceID, offer);
        if (!fresh) log_.notice("this signed offer was used before: the connection has not proven a pairing");
        // If proveStanding returns false, the handler stops here: offer_ stays as it was and the
        // machine gets no Offer event.
        if (fresh && !proveStanding(hello_->deviceID)) co_return;
    }
    // Has to be set before the event is applied, since computePairingCode takes the client's
    // fingerprint from offer_ and gives up without it.
    if (valid) offer_ = std::move(offer);
    {
        HostSessionEvent event = HostSessionEvent::Offer{valid};
        co_await apply(std::move(event));
    }
}

// Candidates that arrive before an accepted hello are dropped without an error. One that cannot be
// applied is only logged, but an overflow ends in a transport error. The flag carries that case
// out of the catch block, because co_await is not allowed inside a handler.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleRemoteCandidate(ICECandidate candidate) {
    if (!hello_) co_return;
    bool overflowed = false;
    try {
        co_await peer_->add(std::move(candidate));
    } catch (const transport::WebRTCPeerError& error) {
        overflowed = error.errorCase() == transport::WebRTCPeerError::Case::overflow;
        if (!overflowed) log_.notice(std::string("remote candidate not applied: ") + error.what());
    } catch (const std::exception& error) {
        log_.notice(std::string("remote candidate not applied: ") + error.what());
    }
    if (overflowed) co_await apply(transportError("overflow"));
}

// The connected state and the opening of the control channel can come in either order, so both
// branches record their half and call checkTransportUp, which acts on whichever comes second.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handlePeerEvent(WebRTCPeerEvent event) {
    if (auto local = event.as<WebRTCPeerEvent::LocalCandidate>()) {
        try {
            co_await channel_->send(SignalingMessage::ice(local->candidate));
        } catch (const std::exception& error) {
            log_.notice(std::string("local candidate not sent: ") + error.what());
        }
    } else if (auto state = event.as<WebRTCPeerEvent::ConnectionState>()) {
        switch (state->state) {
        case WebRTCPeerConnectionState::failed:
        case WebRTCPeerConnectionState::closed:
            // Both flags drop before the event is applied, so anything it sets off already sees
            // the transport as down.
            peerConnected_ = false;
            transportUp_ = false;
            co_await apply(transportError("webrtc"));
            break;
        case WebRTCPeerConnectionState::connected:
            peerConnected_ = true;
            co_await checkTransportUp();
            break;
        case WebRTCPeerConnectionState::new_:
        case WebRTCPeerConnectionState::connecting:
        case WebRTCPeerConnectionState::disconnected:
            // A disconnected peer may still recover.
            break;
        }
    } else if (auto open = event.as<WebRTCPeerEvent::ChannelOpen>()) {
        if (open->label == "control") {
            controlOpen_ = true;
            co_await checkTransportUp();
        } else if (open->label == "files") {
            co_await filesChannelOpened();
        }
    } else if (auto message = event.as<WebRTCPeerEvent::Message>()) {
        co_await routeChannelMessage(message->label, message->data);
    }
}

// Moves the session on once the peer is connected, the control channel is open and the machine is
// in Connecting. If control opens first, the call returns because peerConnected_ is false; the
// later connected event passes and sets transportUp_, and a repeated connected event then returns
// early.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::checkTransportUp() {
    auto connecting = machine_.state().get<HostSessionState::Connecting>();
    if (!peerConnected_ || !controlOpen_ || transportUp_ || !connecting) co_return;
    transportUp_ = true;
    // A paired client needs no code, so a busy host can be reported before streaming begins. The
    // slot is only looked at here; startStreaming makes the claim that counts.
    if (connecting->pairedTier) {
        auto holder = controllingSlot_->holder();
        if (holder && *holder != sessionID_) {
            log_.notice("rejecting second concurrent streaming session: host busy");
            co_await apply(transportError("host_busy"));
            co_return;
        }
    }
    {
        HostSessionEvent event = HostSessionEvent::IceConnected{};
        co_await apply(std::move(event));
    }
    // A nonce that came before the transport was up is used now. It is taken out of the member
    // before the co_await, so a handler running in the meantime cannot use it a second time.
    if (pendingNonce_) {
        auto nonce = std::move(*pendingNonce_);
        pendingNonce_.reset();
        co_await computePairingCode(std::move(nonce));
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::routeChannelMessage(std::string label, Bytes data) {
    // Counts as activity for a message on any channel, before the label is looked at or the data
    // decoded.
    noteClientActivity();
    if (label == "clipboard") {
        co_await handleClipboardMessage(std::move(data));
    } else if (label == "files") {
        co_await handleFilesMessage(std::move(data));
    } else if (label == "input") {
        co_await handleInputMessage(std::move(data));
    } else if (label == "control") {
        std::optional<ControlMessage> message;
        try {
            message = ControlMessage::decode(data);
        } catch (const std::exception&) {
        }
        // A decoding failure leaves the message empty and is handled here, outside the catch
        // block, where co_await is allowed. Unreadable control data is a protocol error, while
        // messages on unknown labels are ignored.
        if (!message) {
            co_await apply(transportError("protocol"));
            co_return;
        }
        co_await handleControlMessage(std::move(*message));
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleControlMessage(ControlMessage message) {
    using C = ControlMessage;
    if (auto nonce = message.get<C::PairingNonce>()) {
        // Only the first nonce counts, even while it is still waiting for the transport. Later
        // ones are dropped without an error, so the client cannot swap its nonce after the code
        // has been computed.
        if (nonceSeen_) co_return;
        nonceSeen_ = true;
        if (transportUp_) {
            co_await computePairingCode(nonce->data);
        } else {
            pendingNonce_ = nonce->data;
        }
    } else if (auto proof = message.get<C::PairingProof>()) {
        if (!hello_) co_return;
        // A proof that arrives before the code was computed finds no transcript and is reported as
        // invalid rather than ignored.
        bool valid = transcript_ && transcript_->isValid(proof->data);
        {
            HostSessionEvent event = HostSessionEvent::Proof{valid};
            co_await apply(std::move(event));
        }
    } else if (auto accepted = message.get<C::DesktopLayoutAccepted>()) {
        co_await handleDesktopLayoutAccepted(accepted->sessionID);
    } else if (message.get<C::SelectDisplay>() || message.get<C::Capabilities>() ||
               message.get<C::PrivacyCurtainRequest>() || message.get<C::EmergencyStop>()) {
        co_await handleSessionControl(std::move(message));
    } else {
        // Kinds only the host sends.
        co_await apply(transportError("protocol"));
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleDesktopLayoutAccepted(UUID acceptedID) {
    // The acceptance has to name this session, and the layout it answers must still be held along
    // with a valid capture. A late acceptance, after teardown has cleared the layout, fails here.
    bool fits = isConnected() && desktopLayout_ && acceptedID == sessionID_ && desktopLayout_->sessionID == acceptedID &&
                capture_ && capture_->isValid();
    if (!fits) {
        co_await apply(transportError("desktop_layout"));
        co_return;
    }
    if (!capture_->isScreenAvailable()) {
        // Every event would be dropped: the client learns why from the readiness, and input
        // becomes ready once the screen can take it.
        desktopInputHeld_ = true;
        desktopInputReady_ = false;
        co_await noteInputHeldBack();
        co_return;
    }
    desktopInputHeld_ = false;
    bool sent = co_await confirmDesktopInput();
    if (!sent) co_await apply(transportError("desktop_layout"));
}

// The exchange marks the notice as given before the co_await, so a second acceptance arriving
// meanwhile does not log it again.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::noteInputHeldBack() {
    if (std::exchange(toldInputHeld_, true) || !capture_) co_return;
    // The local copy keeps the capture alive across the co_await, during which teardown may move
    // capture_ away.
    auto capture = capture_;
    auto snapshot = co_await capture->displayReadiness();
    if (snapshot.lockStateUnknown) {
        // Without a login manager nothing will say the screen was unlocked.
        log_.notice("desktop input stays held back because the lock state is unknown: no login manager says whether "
                    "the screen is locked (" + snapshot.description() + ")");
    } else {
        log_.notice("desktop input held back until the screen is unlocked and awake (" + snapshot.description() + ")");
    }
}

// Readiness follows the send: desktopInputReady_ becomes true only after the client has been told,
// and false if the send fails with a SessionError. Both callers decide for themselves what a
// failure means.
HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::confirmDesktopInput() {
    bool sent = true;
    try {
        ControlMessage message = ControlMessage::DesktopInputReady{sessionID_};
        co_await sendControl(message);
    } catch (const SessionError&) {
        sent = false;
    }
    desktopInputReady_ = sent;
    co_return sent;
}

// Finishes an acceptance that came while the screen was unavailable. sendReadinessSnapshot calls
// it after every readiness report, so each condition is checked afresh, and the call does nothing
// when no acceptance is waiting.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::releaseHeldDesktopInput() {
    if (!desktopInputHeld_ || finished_ || !isConnected() || !desktopLayout_ || !capture_ || !capture_->isValid() ||
        !capture_->isScreenAvailable()) {
        co_return;
    }
    // Cleared before the send suspends, so an overlapping call finds nothing held and does not
    // confirm twice.
    desktopInputHeld_ = false;
    log_.notice("desktop input ready: the screen is available");
    // A failed send leaves input not ready; the peer's own failure ends the session.
    bool sent = co_await confirmDesktopInput();
    if (!sent) log_.notice("desktop input ready not sent");
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleSessionControl(ControlMessage message) {
    using C = ControlMessage;
    // These requests act on a running session, so any of them arriving before the machine is
    // connected is a protocol error.
    if (!isConnected()) {
        co_await apply(transportError("protocol"));
        co_return;
    }
    if (auto select = message.get<C::SelectDisplay>()) {
        co_await switchDisplay(select->displayID);
    } else if (auto capabilities = message.get<C::Capabilities>()) {
        co_await renegotiate(capabilities->capabilities);
    } else if (auto curtain = message.get<C::PrivacyCurtainRequest>()) {
        co_await handlePrivacyCurtainRequest(curtain->enabled);
    } else if (message.get<C::EmergencyStop>()) {
        emergencyStop();
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::renegotiate(SessionCapabilities capabilities) {
    if (capabilities.validationProblem()) {
        co_await apply(transportError("protocol"));
        co_return;
    }
    auto result = SessionCapabilities::hostCapabilityOffer.intersect(capabilities);
    // A renegotiation can switch the curtain off, never on.
    result.privacyCurtain = result.privacyCurtain && sessionCapabilities_.privacyCurtain;
    // The capture and the layout were set up from these two values when streaming started, so they
    // cannot change during a session.
    if (result.desktopCanvasVersion != sessionCapabilities_.desktopCanvasVersion ||
        result.highResolutionCanvas != sessionCapabilities_.highResolutionCanvas) {
        co_await apply(transportError("desktop_layout"));
        co_return;
    }
    sessionCapabilities_ = result;
    // Passing false means that partial uploads do not stay resumable, as when teardown follows a
    // stop by the host user.
    if (!filesAvailable()) co_await resetFileSession(false);
}

// Computes the code for an unpaired client from both fingerprints, both keys and both nonces. It
// is reached directly from the nonce message or from checkTransportUp, and does nothing for a
// paired client or outside Connecting.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::computePairingCode(Bytes clientNonce) {
    auto connecting = machine_.state().get<HostSessionState::Connecting>();
    if (!connecting || connecting->pairedTier || !hello_ || !offer_) co_return;
    auto answerFingerprint = co_await peer_->localFingerprint();
    if (!answerFingerprint) {
        co_await apply(transportError("negotiation"));
        co_return;
    }
    const Bytes& hostKey = signer_->publicKey();
    // The client's nonce goes in together with the commitment it sent in its hello. An empty
    // result ends the attempt before any slot is taken.
    auto transcript = PairingTranscript::make(offer_->fingerprint(), *answerFingerprint, hello_->publicKey, hostKey,
                                              std::move(clientNonce), hello_->nonceCommitment, hostNonce_,
                                              ShortAuthString::commitment(hostNonce_));
    if (!transcript) {
        co_await apply(transportError("commitment"));
        co_return;
    }
    // Checked before the slot is acquired, so a session refused during the cool-down does not keep
    // others from pairing.
    if (!pairingThrottle_->allowsAttempt()) {
        log_.notice("refusing to show a code: pairing cool-down");
        co_await apply(transportError("busy"));
        co_return;
    }
    // The slot stays with this session until startStreaming or teardown releases it.
    if (!pairingSlots_->acquire(sessionID_)) {
        co_await apply(transportError("busy"));
        co_return;
    }
    // Stored only once every check has passed and before the code is announced, so a proof can be
    // valid only against a code that was handed on.
    transcript_ = std::move(*transcript);
    {
        HostSessionEvent event = HostSessionEvent::CodeComputed{transcript_->code()};
        co_await apply(std::move(event));
    }
}

}  // namespace velto::host
