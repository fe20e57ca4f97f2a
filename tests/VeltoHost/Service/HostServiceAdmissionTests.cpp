// Admission: which channels become sessions, which are refused with a bye "busy", and which
// are closed without a word.
#include "HostServiceFixture.h"

#include "VeltoCore/Identity/SoftwareDeviceSigner.h"

namespace velto::host::servicetest {
namespace {

// The four channels send no hello, and their deadlines run on the manual clock, so they stay
// sessions for as long as the test does not move time. admit() has finished on the main thread
// when it returns, so the count can be read at once; the refusal goes on afterwards and has to be
// waited for.
TEST_F(HostServiceTest, FifthChannelIsRefusedBusyWhileFourSessionsLive) {
    makeService();
    for (int i = 0; i < 4; ++i) admit(channel());
    EXPECT_EQ(sessionCount(), 4u);

    auto fifth = channel();
    admit(fifth);
    ASSERT_TRUE(waitUntil([&] { return fifth->bye().has_value(); }));
    EXPECT_EQ(fifth->bye(), "busy");
    // The close alone is not enough: the count of refusals must also fall back to 0, or refused
    // channels would use up the places for later ones.
    EXPECT_TRUE(waitUntil([&] { return fifth->closes() > 0 && refusals() == 0; }));
    EXPECT_EQ(sessionCount(), 4u);
    EXPECT_TRUE(logged("refusing a connection: 4 sessions, or too many from its address"));
}

// A refusal holds a place from admission until its channel is closed. With eight places taken, the
// ninth channel is closed straight away and does not raise the count.
TEST_F(HostServiceTest, PastEightPendingRefusalsChannelsCloseWithoutABye) {
    makeService();
    for (int i = 0; i < 4; ++i) admit(channel());
    // Refused channels whose transport never comes up keep their refusal pending.
    std::vector<std::shared_ptr<TestChannel>> pending;
    for (int i = 0; i < 8; ++i) {
        // A start that hangs means the bye cannot be sent, so the refusal stays open.
        pending.push_back(channel({.hangStart = true}));
        admit(pending.back());
    }
    EXPECT_EQ(refusals(), 8);
    auto ninth = channel();
    admit(ninth);
    ASSERT_TRUE(waitUntil([&] { return ninth->closes() > 0; }));
    EXPECT_EQ(ninth->bye(), std::nullopt);
    EXPECT_EQ(refusals(), 8);

    // The watchdog closes each pending one after 5 s; none got its bye. (The four silent
    // sessions' hello deadlines are 5 s too.)
    static_assert(HostService::helloDeadline == HostService::refusalDeadline);
    // All twelve sleeps must be under way before time moves. One that began after the advance
    // would count from the new time and still be waiting when the test looks for the close.
    ASSERT_TRUE(sleeper.waitForSleep(HostService::refusalDeadline, 8 + 4));
    sleeper.advance(HostService::refusalDeadline);
    EXPECT_TRUE(waitUntil([&] { return refusals() == 0; }));
    for (auto& c : pending) {
        EXPECT_GT(c->closes(), 0);
        EXPECT_EQ(c->bye(), std::nullopt);
    }
    // The end of this text is the exception thrown by TestChannel::start() once the channel is
    // closed, so the log passes on why the start failed.
    EXPECT_TRUE(logged("refused connection closed before its bye: closed before it was ready"));
}

TEST_F(HostServiceTest, RefusedChannelThatNeverBecomesReadyClosesAfterFiveSeconds) {
    makeService();
    for (int i = 0; i < 4; ++i) admit(channel());
    auto stuck = channel({.hangStart = true});
    admit(stuck);
    // With the four silent sessions' hello deadlines.
    ASSERT_TRUE(sleeper.waitForSleep(HostService::refusalDeadline, 1 + 4));
    // One millisecond short of the deadline the channel must still be open; the next step reaches
    // it exactly.
    sleeper.advance(HostService::refusalDeadline - 1ms);
    EXPECT_EQ(stuck->closes(), 0);
    sleeper.advance(1ms);
    EXPECT_TRUE(waitUntil([&] { return stuck->closes() > 0 && refusals() == 0; }));
    // Waited for separately, since the log line may come after the close and the lowered count.
    EXPECT_TRUE(waitUntil([&] { return logged("refused connection closed before its bye"); }));
}

// With no session the preparation succeeds and pauses admission. A missing bye tells this close
// apart from a refusal, which would say "busy".
TEST_F(HostServiceTest, PausedAdmissionClosesEveryChannelWithoutABye) {
    makeService();
    EXPECT_TRUE(onMain([&] { return service->prepareForUpdateInstallation(); }));
    auto during = channel();
    admit(during);
    ASSERT_TRUE(waitUntil([&] { return during->closes() > 0; }));
    EXPECT_EQ(during->bye(), std::nullopt);
    EXPECT_EQ(sessionCount(), 0u);

    // Abandoned installation: channels are admitted again, and a live session keeps the
    // updater from preparing.
    onMain([&] {
        service->setUpdatesInstalling(false);
        return true;
    });
    admit(channel());
    EXPECT_EQ(sessionCount(), 1u);
    // A refused preparation must leave the installing flag off, or admission would stay paused
    // without an update under way.
    EXPECT_FALSE(onMain([&] { return service->prepareForUpdateInstallation(); }));
    EXPECT_FALSE(onMain([&] { return service->updatesInstalling(); }));
}

// From the start of the ordered end a new channel is closed without a word, and the stop then
// waits for the session it had; a start after the stop admits again.
TEST_F(HostServiceTest, OnceTheEndHasBegunNewChannelsAreClosedUntilTheNextStart) {
    makeService();
    admit(channel());
    onMain([&] {
        service->closeAdmission();
        return true;
    });
    auto late = channel();
    admit(late);
    ASSERT_TRUE(waitUntil([&] { return late->closes() > 0; }));
    EXPECT_EQ(late->bye(), std::nullopt);
    // Closing admission leaves the session already admitted alone; it ends with the stop below.
    EXPECT_EQ(sessionCount(), 1u);

    // Shared with the completion handler because a failed assertion below leaves the test early,
    // and the handler may run after that.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(mainThread.executor(), service->stop(), [stopped](std::exception_ptr, bool) { *stopped = true; });
    // The stop waits for the session to end, which takes time on the manual clock, so each check
    // moves it on by a second.
    ASSERT_TRUE(waitUntil([&] {
        sleeper.advance(1s);
        return stopped->load() && sessionCount() == 0;
    }));
    awaitOnMain(service->start());
    admit(channel());
    EXPECT_EQ(sessionCount(), 1u);
}

// The store throws where the host's key is needed, so no session can be made. The exception must
// not escape admit(): the channel is closed without a bye and the exception's text goes to the
// log.
TEST_F(HostServiceTest, NoSignerClosesTheChannel) {
    struct BrokenStore final : KeyStore {
        std::optional<Bytes> load() override { throw std::runtime_error("keyring locked"); }
        void save(ByteView) override { throw std::runtime_error("keyring locked"); }
        void remove() override {}
    };
    makeService([](HostService::Dependencies& d) { d.keyStore = std::make_shared<BrokenStore>(); });
    auto refused = channel();
    admit(refused);
    ASSERT_TRUE(waitUntil([&] { return refused->closes() > 0; }));
    EXPECT_EQ(refused->bye(), std::nullopt);
    EXPECT_TRUE(logged("host identity unavailable, closing channel: keyring locked"));
}

// The peer is made during admission. When that throws, admit() must still return normally, close
// the channel and leave no half-made session in the list.
TEST_F(HostServiceTest, RefusedPeerFreesTheAddressEntryAndClosesTheChannel) {
    makeService([](HostService::Dependencies& d) {
        d.makePeer = [](const ICEConfiguration&, ScreenBitrateCaps) -> std::shared_ptr<transport::WebRTCPeer> {
            throw std::runtime_error("configuration rejected");
        };
    });
    auto refused = channel();
    admit(refused);
    ASSERT_TRUE(waitUntil([&] { return refused->closes() > 0; }));
    EXPECT_EQ(refused->bye(), std::nullopt);
    EXPECT_EQ(sessionCount(), 0u);
    EXPECT_TRUE(logged("peer configuration was refused; closing channel"));
}

// makePeer records what each session is given, in the order of admission: no ICE servers and the
// LAN caps, then the cloud configuration and the internet caps, then the caps of the data saver
// mode chosen just before. The mode thus applies to sessions admitted after it.
TEST_F(HostServiceTest, SessionsTakeTheQualityAndRouteCapsAndTheClipboardSwitch) {
    std::vector<std::pair<bool, ScreenBitrateCaps>> made;
    std::mutex madeMutex;
    makeService([&](HostService::Dependencies& d) {
        // Copied out because d is a local of makeService() and is gone by the time a peer is made.
        auto real = d.sessionExecutor;
        d.makePeer = [&, real](const ICEConfiguration& ice, ScreenBitrateCaps caps) {
            {
                std::lock_guard guard(madeMutex);
                made.emplace_back(ice.iceServers.empty(), caps);
            }
            return transport::WebRTCPeer::make(real, transport::WebRTCPeer::Role::answerer, {{"control"}}, ice, caps);
        };
    });
    admit(channel());
    ICEConfiguration cloud;
    cloud.iceServers.push_back(ICEServer{{"stun:stun.example.net"}, std::nullopt, std::nullopt});
    onMain([&] {
        service->admit(channel(), std::nullopt, cloud);
        service->setQualityMode(HostQualityMode::dataSaver);
        service->admit(channel());
        return true;
    });
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0], std::make_pair(true, ScreenBitrateCaps::lan));
    EXPECT_EQ(made[1], std::make_pair(false, ScreenBitrateCaps::internet));
    EXPECT_EQ(made[2].second, screenBitrateCaps(HostQualityMode::dataSaver, false));

    // Sessions belong to the main thread, so their switches are read there, in one step for the
    // whole list.
    auto consents = [&] {
        return onMain([&] {
            std::vector<bool> enabled;
            for (auto& s : service->sessions()) enabled.push_back(s->clipboardConsent()->isEnabled());
            return enabled;
        });
    };
    EXPECT_EQ(consents(), (std::vector<bool>{false, false, false}));
    int told = 0;
    onMain([&] {
        service->addObserver([&] { ++told; });
        service->setClipboardReceiveEnabled(true);
        service->admit(channel());
        return true;
    });
    // Three sessions were changed while live and the fourth was admitted after the switch, so the
    // setting reaches old and new ones alike. Four is also as many as the service takes, so
    // another admit() here would be refused.
    EXPECT_EQ(consents(), (std::vector<bool>{true, true, true, true}));
    onMain([&] {
        service->setClipboardReceiveEnabled(false);
        return true;
    });
    EXPECT_EQ(consents(), (std::vector<bool>{false, false, false, false}));
    EXPECT_GE(told, 3);  // the switch twice and the new session
}

// A cloud session runs only with the device the account server authorized: a hello from any
// other device, even a well-formed one, ends it.
TEST_F(HostServiceTest, CloudSessionTakesTheHelloOnlyFromTheAuthorizedPeer) {
    makeService();
    SoftwareDeviceSigner authorized;
    SoftwareDeviceSigner other;
    ICEConfiguration cloud;
    cloud.iceServers.push_back(ICEServer{{"stun:stun.example.net"}, std::nullopt, std::nullopt});
    // The device's identifier is made from the same public key that the hello carries, so both
    // hellos agree with themselves. What differs is whether that identifier is the one given to
    // admit().
    auto hello = [](const SoftwareDeviceSigner& signer) {
        return SignalingMessage::hello(Hello(DeviceID(signer.publicKey()), "Phone", signer.publicKey(),
                                             veltoProtocolVersion, Bytes(32, 7), true));
    };
    struct Row {
        const char* name;
        const SoftwareDeviceSigner& sender;
        std::optional<std::string> bye;
    };
    const Row rows[] = {
        {"another device", other, "identity"},
        {"the authorized peer", authorized, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto made = channel();
        onMain([&] {
            // Both rows admit with the authorized device's identifier; only the sender of the
            // hello changes.
            service->admit(made, DeviceID(authorized.publicKey()), cloud);
            return true;
        });
        mainThread.await(made->clientSends(hello(row.sender)));
        if (row.bye) {
            ASSERT_TRUE(waitUntil([&] { return made->bye().has_value(); }));
            EXPECT_EQ(made->bye(), row.bye);
            // The channel closes once the session's linger has passed.
            EXPECT_TRUE(waitUntil([&] {
                sleeper.advance(1s);
                return made->closes() > 0;
            }));
        } else {
            // The helloAck is awaited first. A missing bye straight after sending would prove
            // nothing, as the host might not have read the hello yet.
            ASSERT_TRUE(waitUntil([&] { return made->answeredHello(); }));
            EXPECT_EQ(made->bye(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace velto::host::servicetest
