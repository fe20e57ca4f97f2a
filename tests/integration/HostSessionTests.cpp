// Whole host sessions, from hello to teardown, against a client built from the project's own
// offering peer and client session machine.
#include "HostSessionHarness.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Session/PairingByeReason.h"
#include "VeltoCore/Support/JSON.h"
#include "support/ClipboardText.h"

namespace velto::host::sessiontest {
namespace {

// Shared steps for driving one session from both ends. A test opens a session, uses untilCodeShown
// or pairAndStream to bring a client to the code or to decoded frames, ends it, and checks with
// expectTornDown that the shared resources came back. The sleeper is a manual clock, so a timeout
// or the linger passes only when a test advances it. That is why a test that expects a lingering
// bye calls byeOf, then lingerEnds, then expectTornDown, in that order.
class HostSessionTest : public HostFixture {
protected:
    // "kind" or "failure:<class>" of every support record, in order.
    std::vector<std::string> supportRecords() {
        std::vector<std::string> records;
        // Reads the export a user would get, not the recorder's internals, so the tests also cover
        // how records are written out.
        JSON report = parseJSON(support.exportForUserRequest());
        for (const auto& event : report["events"]) {
            std::string kind = event["kind"];
            // The failure class is looked up for failures alone. A network failure becomes
            // "failure:network", while "connectionReady" stays as it is.
            if (kind == "failure") kind += ":" + event["failure"].get<std::string>();
            records.push_back(kind);
        }
        return records;
    }

    // Connects a new client and waits until it shows the code to type.
    std::shared_ptr<TestClient> untilCodeShown(const Session& session,
                                               std::shared_ptr<const SoftwareDeviceSigner> signer = nullptr,
                                               SessionCapabilities capabilities = clientCapabilities) {
        // No pin is passed, so the client has no host to recognise and must go through pairing.
        auto c = client(session, std::nullopt, std::move(signer), capabilities);
        c->connect();
        // A googletest ASSERT needs a function returning void, so helpers with a result use
        // EXPECT: a timeout is recorded as a failure and the client is still returned.
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
        return c;
    }

    // Pairs a new client at `tier` and waits until it decodes frames.
    std::shared_ptr<TestClient> pairAndStream(const Session& session, AuthorizationTier tier,
                                              std::shared_ptr<const SoftwareDeviceSigner> signer = nullptr,
                                              SessionCapabilities capabilities = clientCapabilities) {
        auto c = untilCodeShown(session, std::move(signer), capabilities);
        // The code is read from the client's own record, as a person would read it off the screen,
        // and is typed before the host user approves.
        c->typeCode(*c->record.snapshot().codeEntry);
        approve(session, tier);
        // Waiting for three frames shows that the stream goes on after its first picture.
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
        return c;
    }

    // The host gave back everything the session took.
    void expectTornDown(const Session& session, int othersStreaming = 0) {
        // The checks below read final state, so the session has to be over first. A failed ASSERT
        // leaves this helper only; the calling test runs on.
        ASSERT_TRUE(session.waitForEnd());
        // Compared with this session's own ID and not with empty, because another session may
        // rightly hold the slot.
        EXPECT_NE(controllingSlot->holder(), session.coordinator->sessionID());
        // Lets the guard finish pending work before its counts are read. The cast is there because
        // the shared deadline is finer than milliseconds.
        EXPECT_TRUE(sleepGuard->waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
        EXPECT_EQ(sleepGuard->activeSessions(), othersStreaming);
        // With no other stream the list of assertions must be empty. With othersStreaming at 1 it
        // must not be, since the remaining session still needs the machine awake.
        EXPECT_EQ(powerBackend->heldAssertions().empty(), othersStreaming == 0);
        EXPECT_NE(presenter->shown(), session.prompt);
        // The prompt is read on the main thread, where the tests also approve and deny. An ended
        // session must not leave its code behind in it.
        EXPECT_EQ(onMain([p = session.prompt] { return p->code(); }), std::nullopt);
        // A random ID owns nothing, so any holder would count as another one. False therefore
        // means that the pairing slot is free.
        EXPECT_FALSE(pairingSlots->isHeldByOther(UUID::random()));
        EXPECT_TRUE(onMain([d = diagnostics, id = session.coordinator->sessionID()] { return !d->readiness().contains(id); }));
        EXPECT_TRUE(session.hostChannel->isClosed());
        // A session that ended before streaming may have no capture, so there is something to
        // check only when one exists.
        if (auto capture = session.capture()) {
            EXPECT_TRUE(capture->record.snapshot().stopped);
        }
    }

    // The host said bye: the session lingers half a second for it, then tears down.
    void lingerEnds(const Session& session) {
        // The host must already be asleep when the clock moves. A sleep begun after the advance
        // would count from the new time and never end.
        ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
        // A wait of zero only looks: the session must still be running until the clock is moved.
        EXPECT_FALSE(session.waitForEnd(0s));
        sleeper.advance(HostSessionCoordinator::lingerDuration);
    }

    // Works on a copy, so the shared clientCapabilities keep describing a client without the
    // canvas.
    static SessionCapabilities canvasCapabilities() {
        auto capabilities = clientCapabilities;
        capabilities.desktopCanvasVersion = 1;
        return capabilities;
    }

    // The result of the wait is ignored on purpose. After a timeout the reason is still empty, and
    // the caller's comparison with the expected reason fails.
    static std::optional<std::string> byeOf(const std::shared_ptr<TestClient>& c) {
        c->waitFor([](const auto& r) { return r.byeReason().has_value(); });
        return c->record.snapshot().byeReason();
    }
};

TEST_F(HostSessionTest, NewClientPairsAndStreamsThenReconnectsStraightToStreaming) {
    // Both clients of this test use this key. The device ID is derived from the public key, so a
    // new key would make the second visit an unknown device.
    auto clientKey = std::make_shared<SoftwareDeviceSigner>();
    auto first = open();
    auto c = untilCodeShown(first, clientKey);
    std::string code = *c->record.snapshot().codeEntry;
    // The host shows the same code in its pairing window.
    ASSERT_TRUE(waitUntil([&] { return onMain([p = first.prompt] { return p->code(); }) == code; }));
    EXPECT_EQ(presenter->shown(), first.prompt);
    EXPECT_EQ(onMain([p = first.prompt] { return p->deviceName(); }), "Ana's tablet");

    c->typeCode(code);
    approve(first, AuthorizationTier::desktopOnly);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.pinnedTier == AuthorizationTier::desktopOnly; }));
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
    // The store is searched by the ID derived from the client's key, which ties the saved tier and
    // name to that key and not to the session.
    auto stored = pairStore->device(DeviceID(clientKey->publicKey()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tier, AuthorizationTier::desktopOnly);
    EXPECT_EQ(stored->name, "Ana's tablet");
    EXPECT_EQ(controllingSlot->holder(), first.coordinator->sessionID());
    EXPECT_EQ(sleepGuard->activeSessions(), 1);
    EXPECT_EQ(presenter->shown(), nullptr);  // the window closed at approval
    // A pairing that succeeds must not count towards the throttle's failures.
    EXPECT_EQ(throttle->state().failures, 0);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    // The first readiness is the one checked, as later ones could follow during the stream.
    EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().front().readiness,
              DisplayReadiness::ready(1, {fakeDisplay}));
    // The pairing code is a secret between the two screens, so it must not appear in the log even
    // after it has been used.
    EXPECT_FALSE(logged(code));

    // The client leaves: no bye comes back and the host is free again.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    // The clock is not advanced here: after the client's own bye the session ends without the
    // linger.
    expectTornDown(first);
    EXPECT_EQ(c->record.snapshot().byeReason(), std::nullopt);
    EXPECT_EQ(supportRecords(), (std::vector<std::string>{"connectionStarted", "connectionReady", "connectionEnded"}));
    // The pin is what the second client is given so that it recognises this host and skips
    // pairing.
    auto pin = c->pin();
    ASSERT_TRUE(pin);
    c->closePeer();

    // Paired: the tier comes at once, frames follow, and no window opens.
    auto windowsBefore = presenter->events().size();
    // The presenter's events are a running history that the first pairing already filled, so the
    // test compares its length before and after this visit.
    auto second = open();
    auto again = client(second, pin, clientKey);
    again->connect();
    ASSERT_TRUE(again->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
    auto seen = again->record.snapshot();
    // Comparing the whole list proves that the tier was sent exactly once and is the one chosen at
    // the first pairing.
    EXPECT_EQ(seen.controlOf<ControlMessage::Tier>(),
              std::vector<ControlMessage::Tier>{ControlMessage::Tier{AuthorizationTier::desktopOnly}});
    EXPECT_TRUE(seen.controlOf<ControlMessage::HostPairingNonce>().empty());
    EXPECT_EQ(presenter->events().size(), windowsBefore);
    EXPECT_EQ(controllingSlot->holder(), second.coordinator->sessionID());
}

// Anyone on the network can say hello and connect; only a client that has also sent its pairing
// nonce gets the pairing window (and holds the one pairing slot), and then at once.
TEST_F(HostSessionTest, ThePairingWindowOpensOnlyOnceTheClientsNonceArrives) {
    auto session = open();
    auto c = client(session);
    // The hold has to be set before connecting, or the nonce could be gone before the test looks.
    c->holdPairingNonce();
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.transportUp; })) << "the client never connected";
    // The host's end of the transport comes up about as the client's does: give it time to do
    // whatever it would do then.
    EXPECT_FALSE(waitUntil([&] { return !presenter->events().empty(); }, 1s)) << "a window opened without a nonce";
    // The client already reports its transport as up, yet the host must still count the session as
    // connecting, because the nonce has not come.
    auto hostState = loop.await(session.coordinator->snapshot()).state;
    EXPECT_NE(hostState.get<HostSessionState::Connecting>(), nullptr) << hostState;
    EXPECT_FALSE(pairingSlots->isHeldByOther(UUID::random())) << "the pairing slot was taken without a nonce";
    EXPECT_TRUE(c->record.snapshot().controlOf<ControlMessage::HostPairingNonce>().empty());
    EXPECT_FALSE(c->record.snapshot().codeEntry.has_value());
    EXPECT_FALSE(session.waitForEnd(0s));

    c->sendPairingNonce();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); })) << "no code after the nonce";
    std::string code = *c->record.snapshot().codeEntry;
    // The window opens on the main thread, independently of the message that gives the client its
    // code, so it has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return presenter->shown() == session.prompt; })) << "no window after the nonce";
    EXPECT_EQ(onMain([p = session.prompt] { return p->code(); }), code);
    // The same question gave false before the nonce. Now that some session holds the slot, a
    // random ID sees it as held by another.
    EXPECT_TRUE(pairingSlots->isHeldByOther(UUID::random()));
    c->typeCode(code);
    approve(session, AuthorizationTier::viewOnly);
    EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
}

// Shows that the streaming slot is decided after approval for a new device: the second client can
// pair up to that point and then gets "host_busy".
TEST_F(HostSessionTest, ASecondClientIsRefusedWhileOneStreams) {
    auto first = open();
    auto streaming = pairAndStream(first, AuthorizationTier::full);

    // A new client reaches approval and is refused there; nothing is pinned for it.
    auto second = open();
    auto other = untilCodeShown(second);
    other->typeCode(*other->record.snapshot().codeEntry);
    approve(second, AuthorizationTier::full);
    EXPECT_EQ(byeOf(other), "host_busy");
    lingerEnds(second);
    // One other session is still streaming, so the sleep guard must count 1 and keep its power
    // assertion.
    expectTornDown(second, 1);
    EXPECT_EQ(pairStore->device(DeviceID(other->signer().publicKey())), std::nullopt);
    EXPECT_TRUE(logged("rejecting second concurrent streaming session: host busy"));
    // The first keeps streaming and keeps the slot.
    EXPECT_EQ(controllingSlot->holder(), first.coordinator->sessionID());
    // Frames are counted from this moment. With 10 decoded so far, the check needs at least 14,
    // which frames from before the refusal cannot supply.
    auto before = streaming->record.snapshot().framesDecoded;
    EXPECT_TRUE(streaming->waitFor([before](const auto& r) { return r.framesDecoded > before + 3; }));
}

// A known device needs no approval, so its refusal comes earlier than a new one's: when the
// transport is up and before any tier is sent.
TEST_F(HostSessionTest, APairedClientIsRefusedWhenItsTransportComesUpWhileAnotherStreams) {
    auto pairedKey = std::make_shared<SoftwareDeviceSigner>();
    auto pairing = open();
    auto c = pairAndStream(pairing, AuthorizationTier::full, pairedKey);
    // Taken while the first client is at hand; the returning client needs both this pin and the
    // same key to count as paired.
    auto pin = c->pin();
    // Another device now streams; the paired one comes back.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    // The first session must have given the slot back before the next device asks for it, or that
    // device would be the one refused.
    expectTornDown(pairing);
    auto other = open();
    pairAndStream(other, AuthorizationTier::viewOnly);

    auto late = open();
    auto again = client(late, pin, pairedKey);
    again->connect();
    EXPECT_EQ(byeOf(again), "host_busy");
    // No tier was sent, so the refused client was never told that it may stream.
    EXPECT_TRUE(again->record.snapshot().controlOf<ControlMessage::Tier>().empty());
    lingerEnds(late);
    expectTornDown(late, 1);
    EXPECT_EQ(controllingSlot->holder(), other.coordinator->sessionID());
}

TEST_F(HostSessionTest, AFifthDataChannelIsRefusedAndTheSessionEndsWithWebRTC) {
    // Starts from the channels the host expects, so the added one is the only thing wrong with
    // this client.
    auto channels = TestClient::hostChannels();
    channels.push_back({"screen-share"});
    // A paired client starts streaming as its control channel opens, so the refusal of the
    // fifth channel, right after, races the streaming start; a new client meets it while pairing.
    auto pairedKey = std::make_shared<SoftwareDeviceSigner>();
    // Pairs once in advance: the paired round needs a stored device and a pin, and the session
    // that made them must be gone before the loop.
    auto pairing = open();
    auto paired = pairAndStream(pairing, AuthorizationTier::full, pairedKey);
    auto pin = paired->pin();
    paired->sendSignaling(SignalingMessage::bye("disconnect"));
    expectTornDown(pairing);

    for (bool isPaired : {true, false}) {
        SCOPED_TRACE(isPaired ? "paired" : "new");
        auto session = open();
        // Both rounds offer the same channel list and differ only in pin and key, so either path
        // must end with the same bye.
        auto c = isPaired ? client(session, pin, pairedKey, clientCapabilities, channels)
                          : client(session, std::nullopt, nullptr, clientCapabilities, channels);
        c->connect();
        EXPECT_EQ(byeOf(c), "webrtc");
        // The refusal is a bye from the host, so the linger has to run out before the teardown is
        // complete.
        lingerEnds(session);
        expectTornDown(session);
        EXPECT_TRUE(logged("refused inbound data channel \"screen-share\""));
        c->closePeer();
    }
}

TEST_F(HostSessionTest, TheHostUserDeniesOrLetsTheApprovalTimeOut) {
    struct Case {
        std::string name;
        std::function<void(const Session&)> decide;
        std::string reason;
    };
    // Each case makes the host's decision in its own way. The steps after it are shared, so a
    // denial and a timeout must leave the same state and differ only in the reason.
    const Case cases[] = {
        {"deny", [this](const Session& s) { onMain([p = s.prompt] { p->deny(); return true; }); },
         std::string(PairingByeReason::denied)},
        {"timeout",
         [this](const Session&) {
             // Waits for the approval timer to be asleep before moving the clock past it. An
             // ASSERT in this lambda leaves the lambda only, not the test.
             ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::defaultApprovalTimeout));
             sleeper.advance(HostSessionCoordinator::defaultApprovalTimeout);
         },
         std::string(PairingByeReason::timeout)},
    };
    // Kept across the cases because the throttle is shared by the sessions of one test.
    int failures = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto session = open();
        auto c = untilCodeShown(session);
        c->typeCode(*c->record.snapshot().codeEntry);
        // The decision waits until the host has the client's proof, so both cases end at the
        // approval step and not earlier.
        ASSERT_TRUE(waitUntil([&] { return onMain([p = session.prompt] { return p->proofReceived(); }); }));
        k.decide(session);
        EXPECT_EQ(byeOf(c), k.reason);
        // The result travels on "control" while the bye takes the signalling channel.
        ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::PairingResult>().empty(); }));
        // The reason in the result must match the one in the bye, whichever of the two the client
        // sees first.
        EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::PairingResult>().back().result,
                  PairingResult::denied(k.reason));
        lingerEnds(session);
        expectTornDown(session);
        EXPECT_EQ(pairStore->device(DeviceID(c->signer().publicKey())), std::nullopt);
        // Both outcomes count as failed pairings: 1 after the denial, 2 after the timeout.
        EXPECT_EQ(throttle->state().failures, ++failures);
        c->closePeer();
        // The next code may show only after the cool-down.
        throttleNanos += std::chrono::nanoseconds(std::chrono::seconds(60)).count();
    }
}

TEST_F(HostSessionTest, NothingHappensWithinThePreAuthenticationDeadline) {
    auto session = open();
    // No client connects here. The test holds the bare signalling channel and says nothing, so
    // only the deadline can end the session.
    ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::defaultPreAuthDeadline));
    sleeper.advance(HostSessionCoordinator::defaultPreAuthDeadline);
    // Read straight from the channel, and it must be the first message: the host sends nothing
    // before it gives up.
    auto bye = loop.await(session.clientChannel->incoming().nextOrThrow());
    EXPECT_EQ(bye, SignalingMessage::bye("timeout"));
    ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
    sleeper.advance(HostSessionCoordinator::lingerDuration);
    expectTornDown(session);
    // There is no "connectionReady", since no transport came up, and the failure is recorded
    // before the end.
    EXPECT_EQ(supportRecords(), (std::vector<std::string>{"connectionStarted", "failure:network", "connectionEnded"}));
}

TEST_F(HostSessionTest, PairingIsRateLimitedAfterFourUnpairedHellos) {
    // The ID is derived from the same key that is sent, as a mismatch would be refused for its
    // identity. The nonce is thrown away because these sessions end before it would be revealed.
    auto hello = [](const SoftwareDeviceSigner& key) {
        return SignalingMessage::hello(Hello(DeviceID(key.publicKey()), "Tablet", key.publicKey(), veltoProtocolVersion,
                                             ShortAuthString::commitment(ShortAuthString::makeNonce()), false,
                                             clientCapabilities));
    };
    // The sessions run one after another, each with a new key. The limit therefore has to count
    // hellos over time, not open sessions or a device that returns.
    for (int i = 0; i < 4; ++i) {
        auto session = open();
        SoftwareDeviceSigner key;
        loop.await(session.clientChannel->send(hello(key)));
        auto reply = loop.await(session.clientChannel->incoming().nextOrThrow());
        // A HelloAck means this hello was let through. The index in the message tells which of the
        // four was refused if one is.
        ASSERT_TRUE(reply && reply->get<HelloAck>()) << i;
        // Closing the client's end finishes the session, so no sleep has to be advanced.
        loop.await(session.clientChannel->close());
        ASSERT_TRUE(session.waitForEnd());
    }
    // A fifth within the same 15 seconds, after the others ended.
    auto fifth = open();
    SoftwareDeviceSigner key;
    loop.await(fifth.clientChannel->send(hello(key)));
    // The answer is a bye in place of the HelloAck. The test never moves throttleNanos, so no
    // allowance comes back between the hellos.
    EXPECT_EQ(loop.await(fifth.clientChannel->incoming().nextOrThrow()), SignalingMessage::bye("busy"));
    EXPECT_TRUE(logged("refusing an unpaired session: pairing rate limit"));
    // The channel is closed instead of waiting out the linger: with the client gone the session
    // ends although the manual clock stands still.
    loop.await(fifth.clientChannel->close());
    expectTornDown(fifth);
}

// While the paired-devices list cannot keep a new pairing (a folder in its place, a folder this
// user may not write), a new device is told "store" at its hello: no code, no window that asks
// the host user to allow what cannot be kept, no pairing token spent.
TEST_F(HostSessionTest, APairingTheListCannotKeepIsRefusedAtTheHello) {
    struct Case {
        const char* name;
        // Given the path of the list file, puts the folder around it into the state that makes
        // saving impossible.
        std::function<void(const std::filesystem::path& file)> make;
        bool needsUnprivileged;
    };
    const std::vector<Case> cases{
        {"a folder in its place", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         false},
        {"a folder this user may not write",
         [](const std::filesystem::path& file) {
             // Read and execute without write: the folder can be listed and entered, but no file
             // can be created in it.
             std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_exec);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) continue;  // root writes anywhere
        // Each case gets its own folder, so what one case puts in place cannot change the next.
        velto::testing::TemporaryFolder temp;
        auto file = temp.path() / "VeltoHost" / "paired-devices.json";
        // The parent must exist before the case is made: one case creates a folder inside it, the
        // other takes away its write permission.
        std::filesystem::create_directory(file.parent_path());
        c.make(file);
        auto store = std::make_shared<FilePairStore>(file);
        // Replaces the pair store in this session's configuration only; the fixture's own store
        // stays as it is.
        auto session = open([&](HostSessionCoordinator::Configuration& configuration) { configuration.pairStore = store; });
        SoftwareDeviceSigner key;
        loop.await(session.clientChannel->send(SignalingMessage::hello(
            Hello(DeviceID(key.publicKey()), "Tablet", key.publicKey(), veltoProtocolVersion,
                  ShortAuthString::commitment(ShortAuthString::makeNonce()), false, clientCapabilities))));
        EXPECT_EQ(loop.await(session.clientChannel->incoming().nextOrThrow()), SignalingMessage::bye("store"));
        EXPECT_TRUE(logged("refusing to pair: the paired devices cannot be saved: "));
        EXPECT_TRUE(presenter->events().empty());
        // The allowance is still at full capacity, in the second case too, so neither refusal has
        // spent a token.
        EXPECT_EQ(throttle->state().tokens, PairingThrottle::Limits{}.capacity);
        loop.await(session.clientChannel->close());
        expectTornDown(session);
        // Gives write permission back, so that the contents can be removed along with the
        // temporary folder. It does no harm in the case that never took it away.
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    }
}

TEST_F(HostSessionTest, AnEmergencyStopOvertakesQueuedInputsAndEndsWithoutLinger) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full);
    const std::string move = R"({"type":"pointerMove","x":0.5,"y":0.5})";
    // Posted directly to the coordinator's inbox and not sent by the client, so the queue fills
    // without network delays and the stop has something to overtake.
    for (int i = 0; i < 50; ++i) {
        session.coordinator->inbox().post(
            SessionInput::Peer{WebRTCPeerEvent::message("input", Bytes(move.begin(), move.end()))});
    }
    session.coordinator->emergencyStop();
    ASSERT_TRUE(session.waitForEnd());  // no linger: the manual clock never moved
    EXPECT_EQ(byeOf(c), "emergency_stop");
    // The data channel may deliver the notice after the bye on signalling.
    EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::EmergencyStop>().empty(); }));
    // The client must hear of the stop exactly once, although it is told on two channels.
    EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::EmergencyStop>().size(), 1u);
    expectTornDown(session);
    auto records = supportRecords();
    // The last record is the end of the connection, so the one before it says why. With four
    // records that is index 2.
    EXPECT_EQ(records[records.size() - 2], "failure:cancelled");
}

TEST_F(HostSessionTest, AnEmergencyStopBetweenApprovalAndPinningPinsNothing) {
    auto session = open();
    auto c = untilCodeShown(session);
    c->typeCode(*c->record.snapshot().codeEntry);
    ASSERT_TRUE(waitUntil([&] { return onMain([p = session.prompt] { return p->proofReceived(); }); }));
    // Approve, and keep the main thread busy so the session waits there before pinning.
    std::promise<void> release;
    // A shared future can be copied into the handler. If the test returns early, destroying the
    // promise makes the future ready as well, so the main thread is not left blocked.
    auto held = release.get_future().share();
    // The approval is given and then the thread blocks, so whatever the session posts to it next
    // has to queue. Do not call onMain before the release below: it would wait for this same
    // thread.
    asio::post(mainThread.executor(), [p = session.prompt, held] {
        p->setSelectedTier(AuthorizationTier::full);
        p->approve();
        held.wait();
    });
    // Asks the session's loop and not the main thread, which is blocked. Once the state is
    // Connected, the session has moved past the approval but cannot have pinned yet.
    ASSERT_TRUE(waitUntil([&] { return loop.await(session.coordinator->snapshot()).state.get<HostSessionState::Connected>(); }));
    // The stop must come before the release. The other way round, the pinning could run first and
    // the test would prove nothing.
    session.coordinator->emergencyStop();
    release.set_value();
    EXPECT_EQ(byeOf(c), "emergency_stop");
    ASSERT_TRUE(session.waitForEnd());
    // The host user did approve, yet the device must not be stored: a stop in between wins.
    EXPECT_EQ(pairStore->device(DeviceID(c->signer().publicKey())), std::nullopt);
    expectTornDown(session);
}

// Capture that changes by itself (a restart that found the display, a display that came back):
// the client hears the new readiness, and only when it differs from what it was told.
TEST_F(HostSessionTest, ReadinessThatCaptureChangesByItselfIsToldOncePerChange) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::viewOnly);
    // Takes a new snapshot at each call, so the polls below see messages that arrive later.
    auto told = [&] { return c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>(); };
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    // Later counts are relative to this one, so the test does not depend on how many messages the
    // start of a stream sends.
    const auto before = told().size();

    session.capture()->changeReadiness(DisplayReadiness::asleep());
    ASSERT_TRUE(waitUntil([&] { return told().size() == before + 1; }));
    EXPECT_EQ(told().back().readiness, DisplayReadiness::asleep());

    // Told again with nothing changed: the client hears nothing new.
    auto asked = session.capture()->record.snapshot().readinessAsked;
    session.capture()->changeReadiness(DisplayReadiness::asleep());
    // Nothing is sent when nothing changed, so the host asking the capture again is the sign that
    // it handled the notice. Without this wait the silence below could just mean that it had not
    // got there yet.
    ASSERT_TRUE(waitUntil([&] { return session.capture()->record.snapshot().readinessAsked > asked; }));
    EXPECT_FALSE(c->waitFor([&](const auto& r) {
        return r.template controlOf<ControlMessage::DisplayReadiness>().size() > before + 1;
    }, 300ms));

    // Back to the first state. It still counts as a change, because the comparison is with the
    // last readiness told, which was asleep.
    const auto ready = DisplayReadiness::ready(1, {fakeDisplay});
    session.capture()->changeReadiness(ready);
    ASSERT_TRUE(waitUntil([&] { return told().size() == before + 2; }));
    EXPECT_EQ(told().back().readiness, ready);
    // The host's own diagnostics must follow the change too, not just the client.
    EXPECT_TRUE(onMain([d = diagnostics, id = session.coordinator->sessionID(), ready] {
        return d->readiness().at(id).readiness == ready;
    }));
    EXPECT_TRUE(logged("display readiness changed by capture"));
}

TEST_F(HostSessionTest, ALockIsToldAtOnceAndAgainASecondAfterTheLastEvent) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::viewOnly);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    const auto before = c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().size();
    // Waits for an exact number of new messages. One message too many makes the wait time out and
    // so fails the test.
    auto readinessCountIs = [&](std::size_t extra, std::chrono::nanoseconds within = deadline) {
        return c->waitFor(
            [&](const auto& r) { return r.template controlOf<ControlMessage::DisplayReadiness>().size() == before + extra; },
            within);
    };
    // Changes what the capture will answer without announcing it; the system event on the next
    // line is what makes the host ask.
    session.capture()->setReadiness(DisplayReadiness::locked());
    loop.await(session.coordinator->handle(HostSystemEvent::screenLocked));
    ASSERT_TRUE(readinessCountIs(1));
    EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().back().readiness, DisplayReadiness::locked());
    EXPECT_TRUE(onMain([d = diagnostics, id = session.coordinator->sessionID()] {
        return d->readiness().at(id).readiness == DisplayReadiness::locked();
    }));

    // A second event half a second later: told at once, and the first settle never sends.
    ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::readinessSettleDelay));
    // Half of the one-second settle started by the lock. In clock time: lock at 0 s is told, sleep
    // at 0.5 s is told and moves the settle from 1.0 s to 1.5 s, and the third message comes then.
    sleeper.advance(500ms);
    loop.await(session.coordinator->handle(HostSystemEvent::willSleep));
    ASSERT_TRUE(readinessCountIs(2));
    // Looks for the sleep by its end time. Both settles have the same length, so a search by
    // length could find the first one and let the clock move before the new one is in place.
    ASSERT_TRUE(sleeper.waitForSleepEnding(sleeper.now() + HostSessionCoordinator::readinessSettleDelay));
    sleeper.advance(500ms);
    // The clock is now at 1.0 s, when the first settle would have ended. A message here would mean
    // that the second event did not replace it.
    EXPECT_FALSE(readinessCountIs(3, 300ms));
    sleeper.advance(500ms);
    ASSERT_TRUE(readinessCountIs(3));
    EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().back().readiness, DisplayReadiness::locked());
    // The capture must hear of both events too, in the order they happened.
    EXPECT_EQ(session.capture()->record.snapshot().systemEvents,
              (std::vector<HostSystemEvent>{HostSystemEvent::screenLocked, HostSystemEvent::willSleep}));
}

TEST_F(HostSessionTest, CancellingTheSessionTaskEndsItWithoutLinger) {
    auto session = open();
    SoftwareDeviceSigner key;
    loop.await(session.clientChannel->send(SignalingMessage::hello(
        Hello(DeviceID(key.publicKey()), "Tablet", key.publicKey(), veltoProtocolVersion,
              ShortAuthString::commitment(ShortAuthString::makeNonce()), false, clientCapabilities))));
    // Waiting for the answer makes sure that the session is past the hello and running when it is
    // cancelled.
    ASSERT_TRUE(loop.await(session.clientChannel->incoming().nextOrThrow())->get<HelloAck>());
    session.task->cancel();
    // Even a cancelled session must still get its reason out to the client before it closes.
    EXPECT_EQ(loop.await(session.clientChannel->incoming().nextOrThrow()), SignalingMessage::bye("cancelled"));
    expectTornDown(session);  // the manual clock never moved: no linger
    auto records = supportRecords();
    EXPECT_EQ(records[records.size() - 2], "failure:cancelled");
}

TEST_F(HostSessionTest, SignallingThatIsNotAllowedEndsTheSessionBeforeAnyPairing) {
    SoftwareDeviceSigner key, other;
    // The ID is passed apart from the key so that a case can make them disagree. Capabilities go
    // along only with the current protocol version.
    auto hello = [&](const DeviceID& id, std::int64_t version) {
        return SignalingMessage::hello(Hello(id, "Tablet", key.publicKey(), version,
                                             ShortAuthString::commitment(ShortAuthString::makeNonce()), false,
                                             version == veltoProtocolVersion ? std::optional(clientCapabilities)
                                                                             : std::nullopt));
    };
    auto validHello = hello(DeviceID(key.publicKey()), veltoProtocolVersion);
    // Its contents do not matter: the case that sends it expects a refusal because no hello came
    // before it.
    auto someSDP = SignedSDP("v=0\r\n", "AA", key.publicKey(), Bytes{1});
    struct Case {
        std::string name;
        std::vector<SignalingMessage> sent;
        std::optional<std::string> bye;  // none: the client's own bye, which gets no answer
    };
    const Case cases[] = {
        {"identity not derived from the key", {hello(DeviceID(other.publicKey()), veltoProtocolVersion)}, "identity"},
        {"another protocol version", {hello(DeviceID(key.publicKey()), 3)}, "version"},
        {"a second hello", {validHello, validHello}, "protocol"},
        {"an offer before any hello", {SignalingMessage::offer(someSDP)}, "protocol"},
        {"a helloAck from the client",
         {SignalingMessage::helloAck(HelloAck(DeviceID(key.publicKey()), "x", key.publicKey(), false, 2, Bytes(32, 0)))},
         "protocol"},
        {"the client's bye", {SignalingMessage::bye("gone\r\n[fake] line")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the session opens, so that whatever its hello spends shows up as a
        // difference.
        auto tokensBefore = throttle->state().tokens;
        auto session = open();
        for (const auto& message : c.sent) loop.await(session.clientChannel->send(message));
        if (c.bye) {
            // Skips other answers until the bye. In the case of two hellos the first may be
            // answered with a HelloAck. A closed channel gives an empty reply, which ends the loop
            // and fails the comparison.
            std::optional<SignalingMessage> reply;
            do {
                reply = loop.await(session.clientChannel->incoming().nextOrThrow());
            } while (reply && !reply->get<SignalingMessage::Bye>());
            EXPECT_EQ(reply, SignalingMessage::bye(*c.bye));
            ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
            sleeper.advance(HostSessionCoordinator::lingerDuration);
        }
        expectTornDown(session);
        // The version is refused without spending a pairing token, so an outdated client does not
        // use up the allowance of others.
        if (c.name == "another protocol version") {
            EXPECT_EQ(throttle->state().tokens, tokensBefore);
        }
    }
    // The client's reason reaches the log without its control characters.
    EXPECT_TRUE(logged("gone[fake] line"));
    // The reason sent was "gone", a carriage return, a line feed and "[fake] line". Had the two
    // characters stayed, a client could start what looks like a log line of its own.
    EXPECT_FALSE(logged("gone\r"));
}

// A client that says hello and is gone before the answer ends its session with "connection",
// said at notice: a stranger's flood of such connections leaves no error in the host's log.
TEST_F(HostSessionTest, AClientGoneBeforeItsHelloAckIsNoErrorOfTheHosts) {
    SoftwareDeviceSigner key;
    auto session = open();
    loop.await(session.clientChannel->send(SignalingMessage::hello(
        Hello(DeviceID(key.publicKey()), "Tablet", key.publicKey(), veltoProtocolVersion,
              ShortAuthString::commitment(ShortAuthString::makeNonce()), false, clientCapabilities))));
    // Closed without reading the answer, so the host finds the channel gone when it tries to send
    // its HelloAck.
    loop.await(session.clientChannel->close());
    expectTornDown(session);
    EXPECT_TRUE(logged("sendHelloAck(0) failed: connection"));
    // Checks each captured line and not just the one about the HelloAck, since the teardown must
    // not log an error for this either.
    for (const auto& line : logLines.snapshot()) {
        EXPECT_LT(line.level, LogLevel::error) << line.message;
    }
}

TEST_F(HostSessionTest, ACanvasClientGetsTheLayoutFirstAndInputOnceItAcceptsIt) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full, nullptr, canvasCapabilities());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    auto seen = c->record.snapshot();
    // The canvas replaced the single display; the layout came before any readiness.
    EXPECT_TRUE(session.capture()->isCanvas());
    // Both searches run over the local snapshot. Its list does not grow while the client goes on
    // recording, so the two positions stay valid and can be compared.
    auto layoutAt = std::find_if(seen.control.begin(), seen.control.end(),
                                 [](const auto& m) { return m.template get<ControlMessage::DesktopLayout>(); });
    auto readinessAt = std::find_if(seen.control.begin(), seen.control.end(),
                                    [](const auto& m) { return m.template get<ControlMessage::DisplayReadiness>(); });
    ASSERT_NE(layoutAt, seen.control.end());
    EXPECT_LT(layoutAt, readinessAt);
    auto id = session.coordinator->sessionID();
    // The layout carries the session's ID, and the client has to send that ID back to accept it.
    EXPECT_EQ(layoutAt->get<ControlMessage::DesktopLayout>()->layout, FakeScreenCapture::canvasLayout(id));

    c->sendControl(ControlMessage::DesktopLayoutAccepted{id});
    // Input is announced as ready in answer to the acceptance, not when the stream starts.
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopInputReady>().empty(); }));
    EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::DesktopInputReady>().front().sessionID, id);

    // Accepting a layout of another session ends it.
    c->sendControl(ControlMessage::DesktopLayoutAccepted{UUID::random()});
    EXPECT_EQ(byeOf(c), "desktop_layout");
}

TEST_F(HostSessionTest, ACanvasClientOnALockedScreenIsToldInputIsReadyOnlyOnceTheScreenIsAvailable) {
    // Locked, or no login manager to say whether it is: every event would be dropped.
    *screenAvailable = false;
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full, nullptr, canvasCapabilities());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    session.capture()->setReadiness(DisplayReadiness::locked());
    auto id = session.coordinator->sessionID();

    // Accepted twice: the answer is held back, and why is logged once.
    c->sendControl(ControlMessage::DesktopLayoutAccepted{id});
    c->sendControl(ControlMessage::DesktopLayoutAccepted{id});
    // The log line is the sign that the host has handled an acceptance; the client itself gets no
    // answer to wait for.
    ASSERT_TRUE(waitUntil([&] { return logged("desktop input held back"); }));
    loop.await(session.coordinator->handle(HostSystemEvent::screenLocked));
    ASSERT_TRUE(c->waitFor([](const auto& r) {
        // The list cannot be empty here, because the test has already waited for the first
        // readiness.
        auto readiness = r.template controlOf<ControlMessage::DisplayReadiness>();
        return readiness.back().readiness == DisplayReadiness::locked();
    }));
    EXPECT_TRUE(c->record.snapshot().controlOf<ControlMessage::DesktopInputReady>().empty());
    int told = 0;
    // Adds 1 for each matching line. The logged helper tells only that a line exists, and here the
    // number matters.
    for (const auto& line : logLines.snapshot()) told += line.message.find("desktop input held back") != std::string::npos;
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(logged("not ready: session locked"));

    // Unlocked: the readiness that says so is followed by the input-ready answer.
    *screenAvailable = true;
    // Both the availability and the new readiness are in place before the event, because the event
    // is what makes the host look at them.
    session.capture()->setReadiness(DisplayReadiness::ready(1, {fakeDisplay}));
    loop.await(session.coordinator->handle(HostSystemEvent::screenUnlocked));
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopInputReady>().empty(); }));
    auto seen = c->record.snapshot();
    // The layout was accepted twice, but the answer that was held back is sent once.
    EXPECT_EQ(seen.controlOf<ControlMessage::DesktopInputReady>().size(), 1u);
    EXPECT_EQ(seen.controlOf<ControlMessage::DesktopInputReady>().front().sessionID, id);
    EXPECT_EQ(seen.controlOf<ControlMessage::DisplayReadiness>().back().readiness, DisplayReadiness::ready(1, {fakeDisplay}));
}

// Without a login manager the lock state is unknown: the log says input stays held back for
// that reason, never that it waits for an unlock that nothing will announce.
TEST_F(HostSessionTest, InputHeldBackForAnUnknownLockStateSaysWhy) {
    *screenAvailable = false;
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full, nullptr, canvasCapabilities());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); }));
    // The second argument marks the lock state as unknown. The readiness itself is still locked,
    // so only the reason in the log differs from a real lock.
    session.capture()->setReadiness(DisplayReadiness::locked(), true);
    c->sendControl(ControlMessage::DesktopLayoutAccepted{session.coordinator->sessionID()});
    ASSERT_TRUE(waitUntil([&] { return logged("desktop input stays held back because the lock state is unknown"); }));
    EXPECT_TRUE(logged("(1 display present, not ready: lock state unknown (no login manager))"));
    // With the state unknown no unlock event would follow, so the log must not promise one.
    EXPECT_FALSE(logged("until the screen is unlocked"));
    EXPECT_TRUE(c->record.snapshot().controlOf<ControlMessage::DesktopInputReady>().empty());
}

// A single-display session has no layout hand-shake: input that arrives while the screen cannot
// take it (locked, or no login manager to say) is dropped, and why is logged once per session.
TEST_F(HostSessionTest, InputDroppedForAnUnavailableScreenIsLoggedOncePerSession) {
    *screenAvailable = false;
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full);
    session.capture()->setReadiness(DisplayReadiness::locked());
    const std::string move = R"({"type":"pointerMove","x":0.5,"y":0.5})";
    // Sent over the client's real channel, three times, to show that repeated drops do not repeat
    // the log line.
    for (int i = 0; i < 3; ++i) c->sendInput(Bytes(move.begin(), move.end()));
    ASSERT_TRUE(waitUntil([&] { return logged("desktop input held back"); }));
    EXPECT_TRUE(eventPoster->recorded().events.empty());

    *screenAvailable = true;
    c->sendInput(Bytes(move.begin(), move.end()));
    // The same message now gets through, so the earlier ones were dropped for the screen and not
    // for their contents or the tier.
    ASSERT_TRUE(waitUntil([&] { return !eventPoster->recorded().events.empty(); }));
    int told = 0;
    // Counted after an input has got through, so a second notice caused by the screen coming back
    // would show up too.
    for (const auto& line : logLines.snapshot()) told += line.message.find("desktop input held back") != std::string::npos;
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(logged("(1 display present, not ready: session locked)"));
}

// The "clipboard" channel of a streaming session, with the desktop's clipboard in memory.
class HostSessionClipboardTest : public HostSessionTest {
protected:
    void setHostClipboard(ClipboardSnapshot snapshot) {
        // The clipboard is changed on the main thread, where sendClipboard also runs. The returned
        // value makes onMain wait, so the new contents are in place when this helper returns.
        onMain([this, snapshot] {
            clipboard->contents = snapshot;
            return true;
        });
    }
    ClipboardSnapshot hostClipboard() {
        return onMain([this] { return clipboard->contents; });
    }
    // What the client got on "clipboard", in order.
    std::vector<std::string> received(const std::shared_ptr<TestClient>& c) {
        std::vector<std::string> texts;
        // Turns each message into a short line such as "response A text 'from the host' #1", with
        // request IDs shown by the names the test gave them.
        for (const auto& m : c->record.snapshot().clipboard) texts.push_back(clipboardText(m, names));
        return texts;
    }
    bool waitForClipboard(const std::shared_ptr<TestClient>& c, std::size_t count) {
        return c->waitFor([count](const auto& r) { return r.clipboard.size() >= count; });
    }
    // Waits for the answer to a display switch; the host handles the client's messages in order.
    void roundTrip(const std::shared_ptr<TestClient>& c) {
        // Counted before the request goes out, so an older readiness is not mistaken for the
        // answer. Once the answer is here, the earlier messages have been handled and a test can
        // claim that they got no reply.
        auto readiness = c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().size();
        c->sendControl(ControlMessage::SelectDisplay{1});
        ASSERT_TRUE(c->waitFor([readiness](const auto& r) {
            return r.template controlOf<ControlMessage::DisplayReadiness>().size() > readiness;
        }));
    }
    static ClipboardMessage text(const std::string& data, std::uint64_t sequence) {
        return ClipboardMessage::Content{ClipboardType::text, bytesOf(data), sequence};
    }

    // Gives out the IDs for names like "A" and turns them back in received, so both directions
    // need this one object.
    ClipboardNames names;
};

TEST_F(HostSessionClipboardTest, AFullClientExchangesTheClipboardWhileTheHostUserAllowsIt) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full);
    // Exchange is off until the host user allows it, so the test has to switch it on.
    session.coordinator->clipboardConsent()->setEnabled(true);
    setHostClipboard(ClipboardSnapshot::Content{ClipboardType::text, bytesOf("from the host")});

    c->sendClipboard(ClipboardMessage::Request{names.id("A")});
    ASSERT_TRUE(waitForClipboard(c, 1));
    c->sendClipboard(text("from the tablet", 7));
    ASSERT_TRUE(waitUntil([&] { return hostClipboard() == ClipboardSnapshot::Content{ClipboardType::text, bytesOf("from the tablet")}; }));

    // The host user's push: what the client just sent is not echoed back; a new copy goes out.
    mainThread.await(session.coordinator->sendClipboard());
    // Twelve bytes, which is the size expected in the description below.
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D};
    setHostClipboard(ClipboardSnapshot::Content{ClipboardType::imagePng, png});
    mainThread.await(session.coordinator->sendClipboard());
    ASSERT_TRUE(waitForClipboard(c, 2));
    // Exactly two messages: the push of the text the client had just sent added none. The host
    // numbers its messages 1 and 2 by its own count, whatever the client's 7 was.
    EXPECT_EQ(received(c), (std::vector<std::string>{"response A text 'from the host' #1", "content imagePng 12 bytes #2"}));
    EXPECT_EQ(c->record.snapshot().clipboard.back(), ClipboardMessage(ClipboardMessage::Content{ClipboardType::imagePng, png, 2}));
}

TEST_F(HostSessionClipboardTest, WithoutConsentTheClientIsRefusedButTheHostUsersPushGoesOut) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::desktopOnly);
    const ClipboardSnapshot hostText = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("host secret")};
    setHostClipboard(hostText);

    c->sendClipboard(ClipboardMessage::Request{names.id("A")});
    c->sendClipboard(text("from the tablet", 1));
    // Both messages are answered with a refusal: the request by its name, the content with a
    // general one. Waiting for the two also means that the content has been dealt with before the
    // clipboard is checked.
    ASSERT_TRUE(waitForClipboard(c, 2));
    EXPECT_EQ(hostClipboard(), hostText);
    // Consent covers what the client may ask for. A push is the host user's own act, so it works
    // with the switch off.
    mainThread.await(session.coordinator->sendClipboard());
    ASSERT_TRUE(waitForClipboard(c, 3));

    // The host user switches exchange on: the next request is answered.
    session.coordinator->clipboardConsent()->setEnabled(true);
    c->sendClipboard(ClipboardMessage::Request{names.id("B")});
    ASSERT_TRUE(waitForClipboard(c, 4));
    // The refusals carry no number: the push is #1 and the answer to B is #2.
    EXPECT_EQ(received(c), (std::vector<std::string>{"requestDenied A", "permissionDenied", "content text 'host secret' #1",
                                                     "response B text 'host secret' #2"}));
}

TEST_F(HostSessionClipboardTest, AnEmergencyStopWhileTheClipboardIsReadLeavesTheRequestUnanswered) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::full);
    // Held by the test so that it can still be examined and switched after the session has ended.
    auto consent = session.coordinator->clipboardConsent();
    consent->setEnabled(true);
    const ClipboardSnapshot hostText = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("host secret")};
    setHostClipboard(hostText);
    // The host user stops the session while the clipboard is being read for the client.
    onMain([this, weak = std::weak_ptr(session.coordinator)] {
        // The hook runs in the middle of a clipboard read. It holds the coordinator weakly, so the
        // fixture's clipboard does not keep an ended session alive.
        clipboard->duringRead = [weak] {
            if (auto coordinator = weak.lock()) coordinator->emergencyStop();
        };
        return true;
    });

    c->sendClipboard(ClipboardMessage::Request{names.id("A")});
    c->sendClipboard(text("from the tablet", 1));
    EXPECT_EQ(byeOf(c), "emergency_stop");
    ASSERT_TRUE(session.waitForEnd());
    // The end of the session withdraws the consent that was on when it began to stop.
    EXPECT_FALSE(consent->isEnabled());
    EXPECT_EQ(received(c), std::vector<std::string>{});
    // The text that was sent after the request must not be written either, although consent was on
    // when the client sent it.
    EXPECT_EQ(hostClipboard(), hostText);
    // Switched on again by the host service after the end, the consent finds nothing to serve.
    consent->setEnabled(true);
    mainThread.await(session.coordinator->sendClipboard());
    // The one read is the one that was interrupted. The push after the end did not touch the
    // clipboard.
    EXPECT_EQ(onMain([this] { return clipboard->reads; }), 1);
}

TEST_F(HostSessionClipboardTest, AViewOnlyClientNeitherGetsNorSetsTheClipboard) {
    auto session = open();
    auto c = pairAndStream(session, AuthorizationTier::viewOnly);
    // Consent is on, so the tier alone is what keeps the client out.
    session.coordinator->clipboardConsent()->setEnabled(true);
    const ClipboardSnapshot hostText = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("host secret")};
    setHostClipboard(hostText);

    c->sendClipboard(ClipboardMessage::Request{names.id("A")});
    c->sendClipboard(text("from the tablet", 1));
    // For this tier even the host user's own push sends nothing, unlike for a desktopOnly client.
    mainThread.await(session.coordinator->sendClipboard());
    roundTrip(c);
    // Not even a refusal comes back, where a client with a higher tier but no consent would be
    // told.
    EXPECT_EQ(received(c), std::vector<std::string>{});
    EXPECT_EQ(hostClipboard(), hostText);
    // Neither count can be negative, so a sum of 0 proves that the clipboard was neither read nor
    // written.
    EXPECT_EQ(onMain([this] { return clipboard->reads + clipboard->writes; }), 0);
}

}  // namespace
}  // namespace velto::host::sessiontest
