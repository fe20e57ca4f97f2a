// A host and a client session machine driven against each other with real keys, signed
// descriptions, pairing code, codecs and framing; only the network is missing.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Pairing/DisplayName.h"
#include "VeltoCore/Pairing/InMemoryPairStore.h"
#include "VeltoCore/Pairing/PairCheck.h"
#include "VeltoCore/Pairing/PairingTranscript.h"
#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoCore/Protocol/ControlMessage.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Session/ClientSessionMachine.h"
#include "VeltoCore/Session/HostSessionMachine.h"
#include "VeltoCore/Session/PairingByeReason.h"

namespace velto {
namespace {

using HA = HostSessionAction;
using CA = ClientSessionAction;
using HS = HostSessionState;
using CS = ClientSessionState;
using HostActions = std::vector<HostSessionAction>;
using ClientActions = std::vector<ClientSessionAction>;
using Tier = AuthorizationTier;

// Both sides build their description here, so an offer and an answer differ in nothing but the
// fingerprint. The lines end in CRLF, as SDP requires.
std::string sdpWithFingerprint(const std::string& fingerprint) {
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\na=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
           "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\n"
           "a=sctp-port:5000\r\n";
}

// Each side has its own value. If the two were equal, a transcript that mixed up offer and answer
// would still give matching codes.
const std::string offerFingerprint =
    "19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2";
const std::string answerFingerprint =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";
const std::string attackerFingerprint =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// Signalling packets hold framed bytes and pass through the receiver's FrameDecoder. Control
// packets hold one whole encoded message and are decoded directly.
enum class Channel { signaling, control };

// What one side sent, in order: framed signalling bytes or one control message.
struct Packet {
    Channel channel;
    Bytes bytes;
};

// What host and client share. Sending only queues a packet in outbox; nothing reaches the peer
// until Handshake::pump() carries it over, so a test can look at both sides between two steps.
struct Side {
    std::deque<Packet> outbox;
    FrameDecoder decoder;
    bool ended = false;  // said bye: nothing more is sent or read
    std::vector<SignalingMessage> receivedSignaling;

    // Messages sent after the end are dropped without an error. Packets queued before the bye stay
    // in the outbox and are still carried over, so the peer sees them first.
    void sendSignaling(const SignalingMessage& message) {
        if (!ended) outbox.push_back({Channel::signaling, FrameCodec::encode(message.encoded())});
    }
    void sendControl(const ControlMessage& message) {
        if (!ended) outbox.push_back({Channel::control, message.encoded()});
    }
    // Frames arrive cut in two, as a stream may deliver them.
    std::optional<SignalingMessage> readFrame(const Bytes& frame) {
        // A frame of 101 bytes is cut into 50 and 51. The first part must yield nothing and the
        // second must complete exactly one payload. The decoder keeps the partial frame between
        // the calls, so a side has to use the same decoder for its whole session.
        std::size_t half = frame.size() / 2;
        EXPECT_TRUE(decoder.append(ByteView(frame.data(), half)).empty());
        auto payloads = decoder.append(ByteView(frame.data() + half, frame.size() - half));
        EXPECT_EQ(payloads.size(), 1u);
        // EXPECT_EQ reports the mismatch but does not stop, and front() on an empty vector is
        // undefined behaviour.
        if (payloads.size() != 1) return std::nullopt;
        return SignalingMessage::decode(payloads.front());
    }
};

// A machine and the engine that carries out its actions, in order, as they come back.
template <class Machine, class Event, class Action>
struct Engine : Side {
    Machine machine;
    // The full record of the session, appended to before each action is carried out. The tests
    // compare it as a whole, so an extra action or a changed order fails them.
    std::vector<Action> actions;

    virtual ~Engine() = default;
    // Neither implementation calls feed(), so the actions of one event are finished before the
    // next event is handled.
    virtual void carryOut(const Action& action) = 0;

    // handle() returns its whole list first, so the machine is already in its new state when the
    // first action is carried out.
    void feed(const Event& event) {
        for (const auto& action : machine.handle(event)) {
            actions.push_back(action);
            carryOut(action);
        }
    }
};

// The handshake half of the host session engine.
struct HostSide : Engine<HostSessionMachine, HostSessionEvent, HostSessionAction> {
    // Both references are borrowed from the test fixture. The store outlives the session, which is
    // how a pairing made in one handshake is found in the next.
    const SoftwareDeviceSigner& signer;
    InMemoryPairStore& store;
    // Used only in the outgoing helloAck. The machine is not told of it, so changing it alters
    // what the host claims but not how the host judges the client's version.
    std::int64_t protocolVersion = veltoProtocolVersion;
    std::function<SignedSDP(SignedSDP)> tamperAnswer = [](SignedSDP sdp) { return sdp; };

    // One nonce per session. The helloAck carries only its commitment, and the nonce itself goes
    // out after the client's nonce has arrived, so the host is bound to its value before it sees
    // the client's.
    Bytes nonce = ShortAuthString::makeNonce();
    std::optional<Hello> hello;
    // Filled only when the hello passes the pairing check. Empty means that the client has to pair
    // in this session.
    std::optional<AuthorizationTier> pairedTier;
    std::optional<SignedSDP> offer;
    std::optional<SignedSDP> answer;
    std::optional<PairingTranscript> transcript;
    std::optional<std::string> shownCode;
    bool approvalEnabled = false;
    // Stays empty until StartStreaming is carried out, so tests read it to see whether access was
    // given.
    std::optional<AuthorizationTier> streamingTier;

    HostSide(const SoftwareDeviceSigner& signer, InMemoryPairStore& store) : signer(signer), store(store) {}

    void carryOut(const HostSessionAction& action) override {
        if (auto ack = action.get<HA::SendHelloAck>()) {
            sendSignaling(SignalingMessage::helloAck(HelloAck(DeviceID(signer.publicKey()), "Studio", signer.publicKey(),
                                                              ack->paired, protocolVersion,
                                                              ShortAuthString::commitment(nonce))));
        } else if (action.get<HA::SendAnswer>()) {
            // The genuine answer is kept and only the sent copy goes through tamperAnswer. The
            // host's transcript therefore uses the fingerprint it signed, while the client's uses
            // the one it received.
            answer = SignedSDP(sdpWithFingerprint(answerFingerprint), signer);
            sendSignaling(SignalingMessage::answer(tamperAnswer(*answer)));
        } else if (auto show = action.get<HA::ShowPairingCode>()) {
            shownCode = show->code;
        } else if (action.get<HA::SendHostNonce>()) {
            // The machine asks for this together with ShowPairingCode, in answer to CodeComputed,
            // which is fed only after the client's nonce has come in.
            sendControl(ControlMessage::HostPairingNonce{nonce});
        } else if (action.get<HA::EnableApproval>()) {
            approvalEnabled = true;
        } else if (action.get<HA::HidePairingCode>()) {
            // The code and the approval choice belong to one prompt, so both are withdrawn
            // together, whether pairing succeeded or failed.
            shownCode.reset();
            approvalEnabled = false;
        } else if (auto pin = action.get<HA::PinClientKey>()) {
            // The name was chosen by the client, so it goes through DisplayName before it is
            // stored. hello is set by now, because receive() stores it before it feeds the Hello
            // event.
            store.upsert(PairedDevice{hello->deviceID, DisplayName::sanitized(hello->name, "Unnamed device"),
                                      hello->publicKey, pin->tier, PairingDate::now()});
        } else if (auto result = action.get<HA::SendPairingResult>()) {
            sendControl(ControlMessage::PairingResult{result->result});
        } else if (auto tier = action.get<HA::SendTier>()) {
            sendControl(ControlMessage::Tier{tier->tier});
        } else if (auto start = action.get<HA::StartStreaming>()) {
            streamingTier = start->tier;
        } else if (auto disconnect = action.get<HA::Disconnect>()) {
            // The bye has to be queued before ended is set, since sendSignaling() drops everything
            // after that.
            sendSignaling(SignalingMessage::bye(disconnect->reason));
            ended = true;
        }
    }

    // Turns signalling messages into machine events. Checks that need keys or the store are made
    // here, and the machine is given only their outcome: a tier, a version, a bool or a reason.
    void receive(const SignalingMessage& message) {
        receivedSignaling.push_back(message);
        if (auto h = message.get<Hello>()) {
            hello = *h;
            // Paired only when the client says it pinned us and we hold its very key.
            if (h->pinnedHost && PairCheck::isPaired(*h, store)) pairedTier = store.device(h->deviceID)->tier;
            // With no tier the machine answers with a helloAck that says unpaired. That also
            // happens when the store still knows the client but the client has no pin, because
            // both halves of the check must hold.
            feed(HostSessionEvent::Hello{pairedTier, h->protocolVersion});
        } else if (auto o = message.get<SignalingMessage::Offer>()) {
            offer = o->sdp;
            // The hello must have come first, the offer must verify under the key it carries, that
            // key must be the one from the hello, and for a paired client the offer must also
            // verify under the stored key. The order matters: && stops at the first failure, so
            // hello is not dereferenced while empty, and the store is read only for a client it is
            // known to hold.
            bool valid = hello && o->sdp.verify() && o->sdp.publicKey() == hello->publicKey &&
                         (!pairedTier || o->sdp.verify(store.device(hello->deviceID)->publicKey));
            feed(HostSessionEvent::Offer{valid});
        } else if (auto bye = message.get<SignalingMessage::Bye>()) {
            feed(HostSessionEvent::RemoteBye{bye->reason});
        }
    }

    void receive(const ControlMessage& message) {
        if (auto clientNonce = message.get<ControlMessage::PairingNonce>()) {
            // Both sides must pass the same values in the same order: offer, answer, client key,
            // host key, then each nonce with its commitment, the client's first. The host takes
            // the client's values as received and its own from its signer and nonce. Offer, answer
            // and hello are set by now, because the client sends its nonce only after it has
            // accepted the answer.
            transcript = PairingTranscript::make(offer->fingerprint(), answer->fingerprint(), hello->publicKey,
                                                 signer.publicKey(), clientNonce->data, hello->nonceCommitment, nonce,
                                                 ShortAuthString::commitment(nonce));
            // A failed ASSERT returns from this function only. The test runs on, but the machine
            // gets no CodeComputed event and no code is shown.
            ASSERT_TRUE(transcript);
            feed(HostSessionEvent::CodeComputed{transcript->code()});
        } else if (auto proof = message.get<ControlMessage::PairingProof>()) {
            // A proof that arrives before the client's nonce finds no transcript and counts as
            // invalid.
            feed(HostSessionEvent::Proof{transcript && transcript->isValid(proof->data)});
        }
    }

    // The host user's choices in the pairing prompt.
    void approve(AuthorizationTier tier) { feed(HostSessionEvent::Approved{tier}); }
    void deny() { feed(HostSessionEvent::Denied{std::string(PairingByeReason::denied)}); }
    // No timer runs in these tests; the test calls this itself. It differs from deny() only in the
    // reason, which travels on to the client.
    void approvalTimesOut() { feed(HostSessionEvent::Denied{std::string(PairingByeReason::timeout)}); }
};

// What the client keeps about a host it paired with.
struct PinnedHost {
    Bytes publicKey;
    AuthorizationTier tier;
};

// The handshake half of a client session engine.
struct ClientSide : Engine<ClientSessionMachine, ClientSessionEvent, ClientSessionAction> {
    const SoftwareDeviceSigner& signer;
    // Refers to the fixture's optional, so a pin written in one session is there for the next.
    // Empty means that this client has not paired with the host.
    std::optional<PinnedHost>& pin;
    // Goes into the hello and nowhere else, so a test can make the client claim another version
    // while its machine still behaves as before.
    std::int64_t protocolVersion = veltoProtocolVersion;
    std::function<SignedSDP(SignedSDP)> tamperOffer = [](SignedSDP sdp) { return sdp; };

    // The hello carries the commitment to this nonce. The nonce itself is sent from
    // peerConnected(), when the host's own commitment has already arrived with the helloAck.
    Bytes nonce = ShortAuthString::makeNonce();
    std::optional<HelloAck> helloAck;
    std::optional<SignedSDP> offer;
    std::optional<SignedSDP> answer;
    std::optional<PairingTranscript> transcript;
    std::optional<std::string> entryShown;

    ClientSide(const SoftwareDeviceSigner& signer, std::optional<PinnedHost>& pin) : signer(signer), pin(pin) {}

    void carryOut(const ClientSessionAction& action) override {
        if (action.get<CA::SendHello>()) {
            // The last value tells the host whether a key is pinned here. Without a pin the host
            // treats the client as unpaired, even if its store still holds the device.
            sendSignaling(SignalingMessage::hello(Hello(DeviceID(signer.publicKey()), "Ana's tablet", signer.publicKey(),
                                                        protocolVersion, ShortAuthString::commitment(nonce),
                                                        pin.has_value())));
        } else if (action.get<CA::SendOffer>()) {
            // The untouched offer is kept for the transcript, and tamperOffer changes only what is
            // sent.
            offer = SignedSDP(sdpWithFingerprint(offerFingerprint), signer);
            sendSignaling(SignalingMessage::offer(tamperOffer(*offer)));
        } else if (auto entry = action.get<CA::ShowPairingEntry>()) {
            entryShown = entry->code;
        } else if (action.get<CA::SendProof>()) {
            // The machine returns SendProof only for a correct code, and a code exists only once
            // the transcript has been made, so the optional is set.
            sendControl(ControlMessage::PairingProof{transcript->proof()});
        } else if (auto pinHost = action.get<CA::PinHostKey>()) {
            // Pins the key from the helloAck, the same key under which the answer was verified. A
            // later session is held to it.
            pin = PinnedHost{helloAck->publicKey, pinHost->tier};
        } else if (auto disconnect = action.get<CA::Disconnect>()) {
            sendSignaling(SignalingMessage::bye(disconnect->reason));
            ended = true;
        }
    }

    void connect() { feed(ClientSessionEvent::Connect{}); }

    void receive(const SignalingMessage& message) {
        receivedSignaling.push_back(message);
        if (auto ack = message.get<HelloAck>()) {
            helloAck = *ack;
            // Has three outcomes: nullopt with no pin, otherwise true or false. The machine needs
            // the difference, because an unpaired ack may go on to pairing with nullopt but fails
            // with false.
            std::optional<bool> keyMatchesPinned;
            if (pin) keyMatchesPinned = pin->publicKey == ack->publicKey;
            feed(ClientSessionEvent::HelloAck{ack->paired, keyMatchesPinned, ack->protocolVersion});
        } else if (auto a = message.get<SignalingMessage::Answer>()) {
            answer = a->sdp;
            // Verified under the key from the helloAck, not under the one the answer carries. An
            // answer that is validly signed by some other key is therefore refused.
            bool valid = helloAck && a->sdp.verify(helloAck->publicKey);
            feed(ClientSessionEvent::Answer{valid});
        } else if (auto bye = message.get<SignalingMessage::Bye>()) {
            feed(ClientSessionEvent::RemoteBye{bye->reason});
        }
    }

    void receive(const ControlMessage& message) {
        if (auto hostNonce = message.get<ControlMessage::HostPairingNonce>()) {
            // Same argument order as on the host, with the origins swapped: the client's key and
            // nonce are local, while the host's key, nonce and commitment are as received. If the
            // two sides disagree on any input, their codes are not expected to match.
            transcript = PairingTranscript::make(offer->fingerprint(), answer->fingerprint(), signer.publicKey(),
                                                 helloAck->publicKey, nonce, ShortAuthString::commitment(nonce),
                                                 hostNonce->data, helloAck->hostNonceCommitment);
            ASSERT_TRUE(transcript);
            feed(ClientSessionEvent::CodeComputed{transcript->code()});
        } else if (auto result = message.get<ControlMessage::PairingResult>()) {
            feed(ClientSessionEvent::PairingResult{result->result});
        } else if (auto tier = message.get<ControlMessage::Tier>()) {
            feed(ClientSessionEvent::Tier{tier->tier});
        }
    }

    // The peer connection is up and "control" is open: an unpaired client opens the pairing.
    void peerConnected() {
        // The machine itself does nothing on this event. Whether to open the pairing is decided
        // below from its state.
        feed(ClientSessionEvent::IceConnected{});
        // If the handshake has already failed, the state is not Connecting and nothing is sent. A
        // paired client also stays silent and waits for the host's Tier message.
        if (auto connecting = machine.state().get<CS::Connecting>(); connecting && !connecting->paired) {
            sendControl(ControlMessage::PairingNonce{nonce});
        }
    }

    // Only feeds the machine. If the code is right, the proof waits in the outbox until the test
    // calls pump().
    void typeCode(const std::string& code) { feed(ClientSessionEvent::CodeEntered{code}); }
};

// Stands in for the network: carries each side's packets to the other, in order.
struct Handshake {
    SoftwareDeviceSigner& hostSigner;
    SoftwareDeviceSigner& clientSigner;
    // Both sides keep references to the signers, the store and the pin, so those have to outlive
    // the Handshake.
    HostSide host;
    ClientSide client;

    Handshake(SoftwareDeviceSigner& hostSigner, InMemoryPairStore& store, SoftwareDeviceSigner& clientSigner,
              std::optional<PinnedHost>& pin)
        : hostSigner(hostSigner), clientSigner(clientSigner), host(hostSigner, store), client(clientSigner, pin) {}

    // Returns whether a packet was taken from the queue, not whether it was read. A packet lost on
    // a side that hung up still counts, otherwise pump() could stop with others left in the
    // outbox.
    template <class Receiver>
    static bool deliverOne(Side& from, Receiver& to) {
        if (from.outbox.empty()) return false;
        Packet packet = std::move(from.outbox.front());
        from.outbox.pop_front();
        if (to.ended) return true;  // it hung up: the packet is lost
        if (packet.channel == Channel::signaling) {
            if (auto message = to.readFrame(packet.bytes)) to.receive(*message);
        } else {
            to.receive(ControlMessage::decode(packet.bytes));
        }
        return true;
    }

    // Ends when both outboxes are empty. The || tries the client first each time, so a host packet
    // moves only when the client has nothing queued.
    void pump() {
        while (deliverOne(client, host) || deliverOne(host, client)) {
        }
    }

    // The host learns of the connection before the client's nonce can reach it. Both sides are
    // told even when the session has failed already, and the machines must then ignore it.
    void peersConnect() {
        host.feed(HostSessionEvent::IceConnected{});
        client.peerConnected();
        pump();
    }

    // hello, helloAck, offer and answer, then the peer connection comes up.
    void openSession() {
        // The first pump completes the signalling exchange. For an unpaired client the second one,
        // in peersConnect(), carries the nonces both ways, so the same code is shown on both sides
        // when this returns.
        client.connect();
        pump();
        peersConnect();
    }
};

// Holds what outlasts a single session: the two keys, the host's store and the client's pin.
// GoogleTest builds a new fixture for each test, so every test starts unpaired unless it fills the
// store or the pin itself.
class HandshakeTest : public ::testing::Test {
protected:
    SoftwareDeviceSigner hostSigner;
    SoftwareDeviceSigner clientSigner;
    InMemoryPairStore store;
    std::optional<PinnedHost> pin;

    // Each call gives new machines and nonces over the same keys, store and pin, so calling it
    // twice in a test plays a reconnect of the same two devices.
    Handshake handshake() { return Handshake(hostSigner, store, clientSigner, pin); }
};

TEST_F(HandshakeTest, PairsAnUnpairedClientAndReconnectsItAtItsStoredTier) {
    {
        // The first session lives in its own block. What follows can rest only on the store and
        // the pin.
        Handshake h = handshake();
        h.openSession();
        ASSERT_TRUE(h.host.shownCode);
        ASSERT_TRUE(h.client.entryShown);
        const std::string code = *h.host.shownCode;
        EXPECT_EQ(*h.client.entryShown, code);
        EXPECT_EQ(code.size(), 6u);
        // Showing the code is not enough to enable approval; that takes a valid proof from the
        // client.
        EXPECT_FALSE(h.host.approvalEnabled);

        h.client.typeCode(code);
        h.pump();
        EXPECT_TRUE(h.host.approvalEnabled);
        EXPECT_EQ(h.host.machine.state(), HS::AwaitingApproval{code});
        EXPECT_EQ(h.client.machine.state(), CS::AwaitingPairingResult{});

        h.host.approve(Tier::desktopOnly);
        h.pump();
        // The order is part of the check. The host stores the client's key before it sends the
        // accepted result, and streaming comes last. A newly paired client learns its tier from
        // that result, so there is no SendTier here.
        EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{false}, HA::SendAnswer{}, HA::ShowPairingCode{code},
                                               HA::SendHostNonce{}, HA::EnableApproval{}, HA::HidePairingCode{},
                                               HA::PinClientKey{Tier::desktopOnly},
                                               HA::SendPairingResult{PairingResult::accepted(Tier::desktopOnly)},
                                               HA::StartStreaming{Tier::desktopOnly}}));
        EXPECT_EQ(h.client.actions, (ClientActions{CA::SendHello{}, CA::SendOffer{}, CA::ShowPairingEntry{code},
                                                   CA::SendProof{}, CA::PinHostKey{Tier::desktopOnly}}));
        EXPECT_EQ(h.host.machine.state(), HS::Connected{Tier::desktopOnly});
        EXPECT_EQ(h.client.machine.state(), CS::Connected{Tier::desktopOnly});
        EXPECT_EQ(h.host.streamingTier, Tier::desktopOnly);
        EXPECT_FALSE(h.host.shownCode);
    }

    auto device = store.device(DeviceID(clientSigner.publicKey()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->publicKey, clientSigner.publicKey());
    EXPECT_EQ(device->tier, Tier::desktopOnly);
    EXPECT_EQ(device->name, "Ana's tablet");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->publicKey, hostSigner.publicKey());
    EXPECT_EQ(pin->tier, Tier::desktopOnly);

    // A second session of the same client: no code, straight to its stored tier.
    Handshake again = handshake();
    again.openSession();
    EXPECT_EQ(again.host.actions, (HostActions{HA::SendHelloAck{true}, HA::SendAnswer{},
                                               HA::SendTier{Tier::desktopOnly}, HA::StartStreaming{Tier::desktopOnly}}));
    // No PinHostKey this time: the Tier message connects a paired client without any action, so
    // the existing pin is left alone.
    EXPECT_EQ(again.client.actions, (ClientActions{CA::SendHello{}, CA::SendOffer{}}));
    EXPECT_EQ(again.host.machine.state(), HS::Connected{Tier::desktopOnly});
    EXPECT_EQ(again.client.machine.state(), CS::Connected{Tier::desktopOnly});
    EXPECT_FALSE(again.host.shownCode);
}

TEST_F(HandshakeTest, ThreeWrongCodesTypedEndTheSessionWithAttempts) {
    Handshake h = handshake();
    h.openSession();
    const std::string code = *h.host.shownCode;
    std::string wrong = code;
    // Changes the last digit so that the code is certain to be wrong: "000042" becomes "000043",
    // and a final 9 becomes 0.
    wrong[5] = wrong[5] == '9' ? '0' : char(wrong[5] + 1);
    // No pump between the entries, since the client's machine judges typed codes by itself. The
    // only thing that crosses to the host afterwards is the bye.
    for (int i = 0; i < 3; ++i) h.client.typeCode(wrong);
    h.pump();

    EXPECT_EQ(h.client.actions, (ClientActions{CA::SendHello{}, CA::SendOffer{}, CA::ShowPairingEntry{code},
                                               CA::ShowWrongCode{}, CA::ShowWrongCode{}, CA::Disconnect{"attempts"}}));
    EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::TooManyAttempts{}});
    EXPECT_EQ(h.client.machine.wrongCodeCount(), 3);
    EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{false}, HA::SendAnswer{}, HA::ShowPairingCode{code},
                                           HA::SendHostNonce{}, HA::HidePairingCode{}, HA::Disconnect{"attempts"}}));
    // The host has counted nothing here. It sees a bye with "attempts", so it ends in Transport
    // and not in TooManyAttempts.
    EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::Transport{"attempts"}});
    EXPECT_FALSE(store.device(DeviceID(clientSigner.publicKey())));
}

TEST_F(HandshakeTest, HostRefusesThreeWrongProofsCountingDown) {
    Handshake h = handshake();
    h.openSession();
    const std::string code = *h.host.shownCode;
    // Any code but the real one will do: "000000", or "000001" if the real code happens to be
    // "000000".
    std::string wrong = code == "000000" ? "000001" : "000000";
    const Bytes forged = ShortAuthString::proof(wrong, clientSigner.publicKey(), hostSigner.publicKey());

    // A client that skips its own check of the code sends proofs straight away.
    std::vector<HostActions> replies;
    for (int i = 0; i < 3; ++i) {
        // An index and not an iterator, because feed() appends to actions and may reallocate it.
        // Everything from this index on is the host's reply to one proof.
        std::size_t before = h.host.actions.size();
        h.client.sendControl(ControlMessage::PairingProof{forged});
        h.pump();
        replies.emplace_back(h.host.actions.begin() + before, h.host.actions.end());
    }
    // The number is the tries left, so three wrong proofs give 2, 1 and 0. Only the last one also
    // hides the code and disconnects.
    EXPECT_EQ(replies[0], (HostActions{HA::SendPairingResult{PairingResult::rejected(2)}}));
    EXPECT_EQ(replies[1], (HostActions{HA::SendPairingResult{PairingResult::rejected(1)}}));
    EXPECT_EQ(replies[2], (HostActions{HA::HidePairingCode{}, HA::SendPairingResult{PairingResult::rejected(0)},
                                       HA::Disconnect{"attempts"}}));
    EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::TooManyAttempts{}});
    // Its machine never sent a proof, so the verdicts pass it by; the bye ends it.
    EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::Transport{"attempts"}});
    // The client answers the host's bye with one of its own. That one is lost, because the host
    // has already ended.
    EXPECT_EQ(h.client.actions.back(), CA{CA::Disconnect{"attempts"}});
}

TEST_F(HandshakeTest, RefusedPairingEndsBothSidesWithTheHostsReason) {
    struct Road {
        const char* name;
        // Whether the client types the right code, and so sends its proof, before the host's user
        // decides.
        bool proveFirst;
        std::function<void(HostSide&)> decide;
        std::string reason;
    };
    const Road roads[] = {
        {"denied after the proof", true, [](HostSide& host) { host.deny(); }, "denied"},
        {"approval window ran out", true, [](HostSide& host) { host.approvalTimesOut(); }, "timeout"},
        {"denied before the proof", false, [](HostSide& host) { host.deny(); }, "denied"},
        {"timed out before the proof", false, [](HostSide& host) { host.approvalTimesOut(); }, "timeout"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        Handshake h = handshake();
        h.openSession();
        const std::string code = *h.host.shownCode;
        if (road.proveFirst) {
            h.client.typeCode(code);
            h.pump();
        }
        road.decide(h.host);
        h.pump();

        // The host sends the refusal twice, as a pairing result on control and then as a bye. The
        // client ends on the result and loses the bye that follows, which is why its list below
        // holds a single Disconnect.
        const HostActions refusal{HA::HidePairingCode{}, HA::SendPairingResult{PairingResult::denied(road.reason)},
                                  HA::Disconnect{road.reason}};
        // The two lists differ only in EnableApproval, which needs the proof. A refusal is
        // possible with or without it.
        const HostActions hostActions =
            road.proveFirst ? HostActions{HA::SendHelloAck{false}, HA::SendAnswer{}, HA::ShowPairingCode{code},
                                          HA::SendHostNonce{}, HA::EnableApproval{}, refusal[0], refusal[1], refusal[2]}
                            : HostActions{HA::SendHelloAck{false}, HA::SendAnswer{}, HA::ShowPairingCode{code},
                                          HA::SendHostNonce{}, refusal[0], refusal[1], refusal[2]};
        const ClientActions clientActions =
            road.proveFirst ? ClientActions{CA::SendHello{}, CA::SendOffer{}, CA::ShowPairingEntry{code}, CA::SendProof{},
                                            CA::Disconnect{road.reason}}
                            : ClientActions{CA::SendHello{}, CA::SendOffer{}, CA::ShowPairingEntry{code},
                                            CA::Disconnect{road.reason}};

        EXPECT_EQ(h.host.actions, hostActions);
        EXPECT_EQ(h.client.actions, clientActions);
        EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::PairingDenied{road.reason}});
        EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::PairingDenied{road.reason}});
        // All four roads share the store and the pin, so a leftover from one would let the next
        // start as paired.
        EXPECT_FALSE(store.device(DeviceID(clientSigner.publicKey())));
        EXPECT_FALSE(pin);
    }
}

TEST_F(HandshakeTest, VersionMismatchEndsBeforeAnythingIsNegotiated) {
    {
        SCOPED_TRACE("client speaks version 3");
        Handshake h = handshake();
        // Changes only what the hello says. The host refuses it before sending a helloAck.
        h.client.protocolVersion = 3;
        h.client.connect();
        h.pump();
        EXPECT_EQ(h.host.actions, (HostActions{HA::Disconnect{"version"}}));
        EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::VersionMismatch{}});
        ASSERT_EQ(h.client.receivedSignaling.size(), 1u);  // no helloAck, only the bye
        EXPECT_EQ(h.client.receivedSignaling[0], SignalingMessage::bye("version"));
        // The side that finds the mismatch fails with VersionMismatch. The other learns of it from
        // the bye and fails with Transport, carrying the same reason text. The signature and key
        // tests follow the same pattern.
        EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::Transport{"version"}});
    }
    {
        SCOPED_TRACE("host speaks version 1");
        Handshake h = handshake();
        h.host.protocolVersion = 1;
        h.client.connect();
        h.pump();
        EXPECT_EQ(h.client.actions, (ClientActions{CA::SendHello{}, CA::Disconnect{"version"}}));
        EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::VersionMismatch{}});
        // The host's machine still accepts the client's hello, so a helloAck goes out, and here it
        // is the client that refuses.
        EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{false}, HA::Disconnect{"version"}}));
        EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::Transport{"version"}});
    }
}

TEST_F(HandshakeTest, ForgedOfferSignatureEndsWithSignature) {
    SoftwareDeviceSigner attacker;
    struct Road {
        const char* name;
        std::function<SignedSDP(SignedSDP)> forge;
    };
    // Four of these fail signature verification itself. The one validly signed by another key
    // verifies under the key it carries and is refused only because that key is not the one from
    // the hello.
    const Road roads[] = {
        {"fingerprint replaced on the way",
         [](SignedSDP sdp) {
             // Description and fingerprint are changed together, so they still agree with each
             // other. Only the old signature gives the change away.
             sdp.setSdp(sdpWithFingerprint(attackerFingerprint));
             sdp.setFingerprint(attackerFingerprint);
             return sdp;
         }},
        {"description changed after signing",
         [](SignedSDP sdp) {
             // The fingerprint is left as it was. The signed payload covers the whole description
             // as well, so an added line is enough to break it.
             sdp.setSdp(sdp.sdp() + "a=max-message-size:262144\r\n");
             return sdp;
         }},
        {"signed by another key under the client's key",
         [&](SignedSDP sdp) {
             // The signature is sound for the same text, but the client's public key stays
             // attached, so the two no longer belong together.
             sdp.setSignature(SignedSDP(sdp.sdp(), attacker).signature());
             return sdp;
         }},
        {"validly signed by a key other than the hello's",
         [&](SignedSDP sdp) { return SignedSDP(sdp.sdp(), attacker); }},
        {"signature cut short",
         [](SignedSDP sdp) {
             // A signature of the wrong length must be refused in the same way as a wrong one,
             // with the usual bye.
             Bytes cut = sdp.signature();
             cut.pop_back();
             sdp.setSignature(cut);
             return sdp;
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        Handshake h = handshake();
        h.client.tamperOffer = road.forge;
        h.client.connect();
        h.pump();
        EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{false}, HA::Disconnect{"signature"}}));
        EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::SignatureInvalid{}});
        // An empty answer shows that the host refused the offer before it signed anything of its
        // own.
        EXPECT_FALSE(h.host.answer);
        EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::Transport{"signature"}});
    }
}

TEST_F(HandshakeTest, ClientRefusesAForgedAnswer) {
    SoftwareDeviceSigner attacker;
    Handshake h = handshake();
    // The hook drops the host's real answer and returns a complete one with its own key,
    // fingerprint and signature. The host's key from the helloAck is what it fails against.
    h.host.tamperAnswer = [&](SignedSDP) { return SignedSDP(sdpWithFingerprint(attackerFingerprint), attacker); };
    h.client.connect();
    h.pump();
    EXPECT_EQ(h.client.actions, (ClientActions{CA::SendHello{}, CA::SendOffer{}, CA::Disconnect{"signature"}}));
    EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::SignatureInvalid{}});
    // The host had already sent its answer in good faith, so SendAnswer is in the list before the
    // bye ends the session.
    EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{false}, HA::SendAnswer{}, HA::Disconnect{"signature"}}));
    EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::Transport{"signature"}});
}

TEST_F(HandshakeTest, ChangedKeyOfAPinnedHostEndsWithKey) {
    // Paired earlier with this host under its old key.
    SoftwareDeviceSigner oldHostKey;
    pin = PinnedHost{oldHostKey.publicKey(), Tier::full};
    // With this entry the host finds the client paired and says so in the helloAck. The client
    // must still stop on the key, whatever the host claims.
    store.upsert(PairedDevice{DeviceID(clientSigner.publicKey()), "Ana's tablet", clientSigner.publicKey(), Tier::full,
                              PairingDate::now()});

    Handshake h = handshake();
    // This also reports the peer connection as up after the failure. The exact lists below show
    // that neither side acts on it.
    h.openSession();
    EXPECT_EQ(h.client.actions, (ClientActions{CA::SendHello{}, CA::Disconnect{"key"}}));
    EXPECT_EQ(h.client.machine.state(), CS::Failed{SessionFailure::PinnedKeyMismatch{}});
    EXPECT_EQ(h.host.actions, (HostActions{HA::SendHelloAck{true}, HA::Disconnect{"key"}}));
    EXPECT_EQ(h.host.machine.state(), HS::Failed{SessionFailure::Transport{"key"}});
    EXPECT_FALSE(h.host.streamingTier);
    // A mismatch must not replace the pin. It changes only through PinHostKey, which follows an
    // accepted pairing.
    EXPECT_EQ(pin->publicKey, oldHostKey.publicKey());
}

TEST_F(HandshakeTest, HostThatForgotTheClientPairsItAnew) {
    // The client still pins the host, but the host removed the pairing: no tier is granted
    // without a new code.
    pin = PinnedHost{hostSigner.publicKey(), Tier::full};
    Handshake h = handshake();
    h.openSession();
    // The store is empty, so the client's claim to have a pin does not make it paired.
    EXPECT_EQ(h.host.actions.front(), HA{HA::SendHelloAck{false}});
    // The host's key still matches the pin, so the client carries on as unpaired instead of
    // failing, and openSession() brings both sides as far as the code.
    EXPECT_EQ(h.client.machine.state(), CS::Pairing{*h.host.shownCode});
    EXPECT_FALSE(h.host.streamingTier);
}

}  // namespace
}  // namespace velto
