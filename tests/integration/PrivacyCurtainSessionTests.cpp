// The privacy curtain of whole host sessions: a canvas client raises and lowers it, and every
// way it comes down has its consequence for the session. Most tests draw the curtain with a
// recording backend; the last ones with the real X11 curtain on a desktop of their own.
#include "HostSessionHarness.h"
// After the harness (gtest, Qt): Xlib's macros break their headers.
#include "CurtainX11Desktop.h"

#include <map>

#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"

namespace velto::host::sessiontest {
namespace {

using State = PrivacyCurtainState;

// A curtain that only records what is done to it; its callbacks stand for the emergency key
// and a screen change.
struct CurtainLog {
    // Guards everything below: the session works the curtain from its own threads while the test
    // reads the log.
    std::mutex mutex;
    std::vector<std::string> events;
    PrivacyCurtainBackend::Callback emergency;
    PrivacyCurtainBackend::Callback topology;
    // What isIntact() answers. A test sets it to false to play another program undoing the
    // curtain.
    bool intact = true;
};

// The log is shared with the fixture, so what the backend did can still be read after the session
// has destroyed it.
class RecordingCurtain final : public PrivacyCurtainBackend {
public:
    explicit RecordingCurtain(std::shared_ptr<CurtainLog> log) : log_(std::move(log)) {}
    void show(const std::set<std::uint32_t>&, Callback onEmergency, Callback onTopologyChange) override {
        std::lock_guard guard(log_->mutex);
        log_->events.push_back("show");
        log_->emergency = std::move(onEmergency);
        log_->topology = std::move(onTopologyChange);
    }
    void orderFront() override {
        std::lock_guard guard(log_->mutex);
        log_->events.push_back("front");
    }
    void tearDown() override {
        std::lock_guard guard(log_->mutex);
        log_->events.push_back("tearDown");
        // Dropping the callbacks makes a later press() do nothing, as a curtain that is down has
        // no key to report.
        log_->emergency = nullptr;
        log_->topology = nullptr;
    }
    bool isIntact() override {
        std::lock_guard guard(log_->mutex);
        return log_->intact;
    }

private:
    std::shared_ptr<CurtainLog> log_;
};

// With false the client still takes part in the desktop canvas but never asks for the curtain,
// which is one of the causes of refusal.
SessionCapabilities canvasCapabilities(bool curtain = true) {
    auto capabilities = clientCapabilities;
    capabilities.desktopCanvasVersion = 1;
    capabilities.privacyCurtain = curtain;
    return capabilities;
}

class CurtainSessionTest : public HostFixture {
protected:
    // The setting and the permissions are read anew at each question, so a test can change them in
    // the middle of a session.
    PrivacyCurtainEnvironment environment() {
        PrivacyCurtainEnvironment e;
        e.isEnabled = [this] { return settingOn.load(); };
        // Holds the log itself, not the fixture: each backend made here, also for a second raise
        // or a later session, adds to the same list of events.
        e.makeBackend = [log = curtainLog]() -> std::unique_ptr<PrivacyCurtainBackend> {
            return std::make_unique<RecordingCurtain>(log);
        };
        e.permissionsGranted = [this] { return permissions.load(); };
        // The curtain's time is the time of the test's sleeper, so a lease of 60 s runs out as
        // soon as the test has advanced that far.
        e.now = [this] { return std::chrono::duration<double>(sleeper.now()).count(); };
        // With no expiry scheduled, a lapsed lease shows at the one-second liveness checks, which
        // the test drives with tick().
        e.scheduleExpiry = false;
        return e;
    }

    // Uses the recording curtain unless an environment is given. The copy in the lambda is needed
    // because the configuration callback takes it from there for this session.
    Session openCurtained(std::optional<PrivacyCurtainEnvironment> given = std::nullopt) {
        auto e = given ? *given : environment();
        return open([e](HostSessionCoordinator::Configuration& c) { c.curtainEnvironment = e; });
    }

    // A canvas client at `tier` that streams and, unless told otherwise, has accepted the
    // layout, so desktop input is ready.
    std::shared_ptr<TestClient> stream(const Session& session, AuthorizationTier tier = AuthorizationTier::full,
                                       SessionCapabilities capabilities = canvasCapabilities(), bool acceptLayout = true) {
        std::shared_ptr<TestClient> c;
        // The map keeps the signer first and the pinned host second, while client() takes the pin
        // before the signer. Tests that open a session per case thus pair once per tier.
        if (auto known = paired.find(tier); known != paired.end()) {
            // Paired before at this tier: straight to streaming.
            c = client(session, known->second.second, known->second.first, capabilities);
            c->connect();
        } else {
            auto signer = std::make_shared<SoftwareDeviceSigner>();
            c = client(session, std::nullopt, signer, capabilities);
            c->connect();
            if (!c->waitFor([](const auto& r) { return r.codeEntry.has_value(); })) {
                ADD_FAILURE() << "no pairing code";
                return c;
            }
            // The code must be typed before the approval, and the pin arrives only after both.
            // Without a pin nothing is remembered, so the next call at this tier pairs again.
            c->typeCode(*c->record.snapshot().codeEntry);
            approve(session, tier);
            EXPECT_TRUE(c->waitFor([](const auto& r) { return r.pinnedTier.has_value(); }));
            if (c->pin()) paired[tier] = {signer, *c->pin()};
        }
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 1; }));
        // A client without the canvas is sent no layout to wait for, so it is ready with its first
        // frame.
        if (!capabilities.desktopCanvasVersion) return c;
        EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopLayout>().empty(); }));
        if (acceptLayout) {
            // The acceptance names the session. Only after the host has answered with
            // DesktopInputReady may this device use the pointer or ask for the curtain; leaving it
            // out gives the "not ready yet" refusal.
            c->sendControl(ControlMessage::DesktopLayoutAccepted{session.coordinator->sessionID()});
            EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopInputReady>().empty(); }));
        }
        return c;
    }

    // The states in the order they arrived, repeated ones included; request() relies on that to
    // count answers.
    static std::vector<State> states(const std::shared_ptr<TestClient>& c) {
        std::vector<State> seen;
        for (const auto& m : c->record.snapshot().controlOf<ControlMessage::PrivacyCurtainState>()) seen.push_back(m.state);
        return seen;
    }

    // Asks for the curtain and gives the state the host answered.
    static std::optional<State> request(const std::shared_ptr<TestClient>& c, bool enabled) {
        // Counted before sending, so an earlier answer is not taken for this one. A second request
        // for a raised curtain is again answered with active: with one state seen before, the wait
        // ends only at two.
        auto before = states(c).size();
        c->sendControl(ControlMessage::PrivacyCurtainRequest{enabled});
        if (!c->waitFor([&](const auto& r) {
                return r.template controlOf<ControlMessage::PrivacyCurtainState>().size() > before;
            })) {
            return std::nullopt;
        }
        return states(c).back();
    }

    // Gives nothing when no bye came in time, so a comparison with the expected reason fails.
    static std::optional<std::string> byeOf(const std::shared_ptr<TestClient>& c) {
        c->waitFor([](const auto& r) { return r.byeReason().has_value(); });
        return c->record.snapshot().byeReason();
    }

    std::vector<std::string> curtainEvents() {
        std::lock_guard guard(curtainLog->mutex);
        return curtainLog->events;
    }
    // The emergency key or a screen change, as the backend would report it on the main thread.
    void press(PrivacyCurtainBackend::Callback CurtainLog::*which) {
        // The callback is copied under the lock and called after it is released. It can lead to
        // tearDown(), which takes the same mutex and would otherwise hang on it.
        onMain([log = curtainLog, which] {
            PrivacyCurtainBackend::Callback callback;
            {
                std::lock_guard guard(log->mutex);
                callback = (*log).*which;
            }
            if (callback) callback();
            return true;
        });
    }

    // Holds the left button down through the "input" channel.
    void holdLeftButton(const Session& session, const std::shared_ptr<TestClient>& c) {
        // Waits until the press has been posted, so that the host holds a button it must let go
        // later. The client never sends the release itself.
        c->sendInput(DesktopInput(session.coordinator->sessionID(),
                                  InputEvent::PointerButton{MouseButton::left, true, 0.25, 0.25})
                         .encoded());
        ASSERT_TRUE(waitUntil([&] { return leftButton(MouseEventType::leftMouseDown); }));
    }
    // Looks through everything posted since the last take(), so an older event of the same type
    // counts as well.
    bool leftButton(MouseEventType type) {
        for (const auto& event : eventPoster->recorded().events) {
            if (auto mouse = std::get_if<MouseEvent>(&event); mouse && mouse->type == type) return true;
        }
        return false;
    }

    // The session ends: after a bye it lingers half a second first (an emergency stop does not).
    void lingerEnds(const Session& session) {
        const auto linger = HostSessionCoordinator::lingerDuration;
        // Either the session is already over or its linger sleep is pending. Advancing before the
        // sleep exists would not move it, and the session would then wait on.
        ASSERT_TRUE(waitUntil([&] { return session.waitForEnd(0s) || sleeper.pendingCount(linger) > 0; }));
        if (!session.waitForEnd(0s)) sleeper.advance(linger);
        ASSERT_TRUE(session.waitForEnd());
    }

    // One liveness check.
    void tick() {
        // Waiting for the pending sleep first ensures that the advance wakes exactly the check
        // meant, and that the previous check has gone back to sleep.
        ASSERT_TRUE(sleeper.waitForSleep(std::chrono::seconds(1)));
        sleeper.advance(std::chrono::seconds(1));
    }

    std::shared_ptr<CurtainLog> curtainLog = std::make_shared<CurtainLog>();
    std::map<AuthorizationTier, std::pair<std::shared_ptr<SoftwareDeviceSigner>, PinnedHost>> paired;
    // Atomic because the test changes them while the session's threads read them.
    std::atomic<bool> settingOn{true};
    std::atomic<bool> permissions{true};
};

TEST_F(CurtainSessionTest, RaisedOnceAndLoweredOnRequestWithHeldInputReleased) {
    auto session = openCurtained();
    auto c = stream(session);
    // Lowering a curtain that was never raised is answered with off and makes no backend call, as
    // the event list below shows.
    EXPECT_EQ(request(c, false), State::off) << "nothing to lower yet";
    EXPECT_EQ(request(c, true), State::active);
    EXPECT_EQ(request(c, true), State::active) << "asking again changes nothing";
    EXPECT_EQ(curtainEvents(), (std::vector<std::string>{"show", "front"}));
    // Turned on so that the test can see below whether lowering the curtain touches it.
    session.coordinator->clipboardConsent()->setEnabled(true);
    holdLeftButton(session, c);
    EXPECT_EQ(request(c, false), State::off);
    // The client sent no release, so this one comes from the host: the button must not stay down
    // once the curtain is gone.
    EXPECT_TRUE(leftButton(MouseEventType::leftMouseUp));
    EXPECT_EQ(curtainEvents(), (std::vector<std::string>{"show", "front", "tearDown"}));
    EXPECT_TRUE(session.coordinator->clipboardConsent()->isEnabled()) << "lowering on request keeps the session";
    // Raised again with a new controller; the session went on.
    EXPECT_EQ(request(c, true), State::active);
    EXPECT_FALSE(c->record.snapshot().byeReason());
}

// Each refusal keeps the session and says its cause to the host user once per session and
// cause, however often the device asks.
TEST_F(CurtainSessionTest, RefusedUnlessEverythingAllowsIt) {
    // Each default allows the curtain and each case takes away one condition, so the logged cause
    // can come only from that one. The setting counts twice: off at hello refuses even if it is on
    // again at the request.
    struct Case {
        std::string name;
        std::string cause;
        SessionCapabilities capabilities = canvasCapabilities();
        AuthorizationTier tier = AuthorizationTier::full;
        bool acceptLayout = true;
        bool settingAtHello = true;
        bool settingAtRequest = true;
        bool permissions = true;
        bool exclusion = true;
    };
    const Case cases[] = {
        {.name = "the client did not ask for the curtain",
         .cause = "this device did not ask for the curtain when it connected",
         .capabilities = canvasCapabilities(false)},
        {.name = "view-only access", .cause = "this device may only view this computer", .tier = AuthorizationTier::viewOnly},
        {.name = "desktop input not ready yet",
         .cause = "asked before this device could control the keyboard and pointer",
         .acceptLayout = false},
        {.name = "the setting was off at hello",
         .cause = "the privacy curtain was switched off when this device connected; it can be used from its next "
                  "connection",
         .settingAtHello = false},
        {.name = "the setting went off after hello",
         .cause = "the privacy curtain is switched off in the setup window",
         .settingAtRequest = false},
        {.name = "permissions missing",
         .cause = "this computer does not allow screen capture or keyboard and pointer control",
         .permissions = false},
        {.name = "capture has no frame with the host's windows left out yet",
         .cause = "asked before capture delivered its first picture with the host's own windows left out",
         .exclusion = false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set before the session opens, because its value at hello is what the session keeps. The
        // value for the request follows only after streaming has begun.
        settingOn = k.settingAtHello;
        permissions = true;
        // The lines are counted per session, so those of the previous case must go.
        logLines.update([](auto& v) { v.clear(); });
        auto session = openCurtained();
        auto c = stream(session, k.tier, k.capabilities, k.acceptLayout);
        settingOn = k.settingAtRequest;
        permissions = k.permissions;
        // Changed after the stream is up and before the request, so only the curtain's own
        // question meets the missing exclusion.
        if (auto capture = session.capture()) capture->offersExclusion = k.exclusion;
        EXPECT_EQ(request(c, true), State::refused);
        // Asked twice on purpose: the device is answered both times, while the log below holds a
        // single line.
        EXPECT_EQ(request(c, true), State::refused);
        EXPECT_FALSE(c->record.snapshot().byeReason()) << "a refusal keeps the session";
        std::vector<std::string> said;
        for (const auto& line : logLines.snapshot()) {
            if (line.message.find("curtain refused") != std::string::npos) said.push_back(line.message);
        }
        ASSERT_EQ(said.size(), 1u) << "once per session and cause";
        // Finding the text at position 0 means the line begins with it; more may follow the cause.
        EXPECT_EQ(said[0].rfind("curtain refused: " + k.cause, 0), 0u) << said[0];
        // The client leaves by itself, so the session ends without a linger to advance and the
        // next case starts with a new one.
        c->sendSignaling(SignalingMessage::bye("disconnect"));
        ASSERT_TRUE(session.waitForEnd());
    }
    EXPECT_TRUE(std::find(curtainEvents().begin(), curtainEvents().end(), "front") == curtainEvents().end());
}

TEST_F(CurtainSessionTest, EveryFallOfTheCurtainEndsTheSessionWithItsReason) {
    // What the client hears besides the bye: the curtain state ended, or an EmergencyStop message
    // in its place. With nothingMore the test expects neither, since the session may be over
    // first.
    enum class Told { ended, emergencyStop, nothingMore };
    struct Case {
        std::string name;
        std::function<void(const Session&)> trigger;
        std::string bye;
        Told told = Told::ended;
    };
    // A change that the next one-second liveness check notices.
    auto atNextCheck = [this](std::function<void(const Session&)> change) {
        // The inner lambda copies the change, because it runs long after this call has returned.
        // The change comes before the tick, so the very next check finds it.
        return [this, change](const Session& s) {
            change(s);
            tick();
        };
    };
    const Case cases[] = {
        {"the screen locks",
         [this](const Session& s) { this->loop.await(s.coordinator->handle(HostSystemEvent::screenLocked)); },
         "locked"},
        {"the screen configuration changes",
         [this](const Session&) { this->press(&CurtainLog::topology); }, "desktop_changed"},
        {"capture gives up on a changed desktop",
         [](const Session& s) { s.capture()->giveUp("desktop_changed"); }, "desktop_changed",
         Told::nothingMore},  // the session ends before the curtain's own report arrives
        {"another program undoes the curtain", atNextCheck([this](const Session&) {
             // The lock is needed because the liveness check may read the flag on another thread
             // at the same time.
             std::lock_guard guard(curtainLog->mutex);
             curtainLog->intact = false;
         }),
         "curtain_lost"},
        {"the host loses a permission the curtain needs", atNextCheck([this](const Session&) { permissions = false; }),
         "permission"},
        {"capture no longer hides the curtain",
         atNextCheck([](const Session& s) { s.capture()->offersExclusion = false; }), "capture"},
        {"the setting goes off and the next check sees it", atNextCheck([this](const Session&) { settingOn = false; }),
         "emergency_stop", Told::emergencyStop},
        {"the setting goes off and the application says so",
         [this](const Session& s) {
             // The setting goes off first, since stopCurtainIfDisabled() asks for it. No tick
             // follows: the curtain must fall without waiting for a check.
             this->settingOn = false;
             this->loop.await(s.coordinator->stopCurtainIfDisabled());
         },
         "emergency_stop", Told::emergencyStop},
        {"the emergency key", [this](const Session&) { this->press(&CurtainLog::emergency); },
         "emergency_stop", Told::emergencyStop},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case may have left any of these broken, and the curtain would then be
        // refused or fall at once.
        settingOn = true;
        permissions = true;
        {
            std::lock_guard guard(curtainLog->mutex);
            curtainLog->events.clear();
            curtainLog->intact = true;
        }
        // Empties the recorded input. Otherwise the press and release of the previous case would
        // satisfy holdLeftButton() and the release check before this session had done anything.
        eventPoster->take();
        auto session = openCurtained();
        auto c = stream(session);
        ASSERT_EQ(request(c, true), State::active);
        // A clipboard consent and a held button are put in place so that the fall has something to
        // take back.
        session.coordinator->clipboardConsent()->setEnabled(true);
        holdLeftButton(session, c);
        k.trigger(session);
        EXPECT_EQ(byeOf(c), k.bye);
        // The bye and the control channel travel apart: wait for what the client is told.
        if (k.told == Told::ended) {
            EXPECT_TRUE(c->waitFor([](const auto& r) {
                auto told = r.template controlOf<ControlMessage::PrivacyCurtainState>();
                return !told.empty() && told.back().state == State::ended;
            }));
        } else if (k.told == Told::emergencyStop) {
            EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::EmergencyStop>().empty(); }));
            // No ended state follows an emergency stop, so the last state the client saw is still
            // the one from raising.
            EXPECT_EQ(states(c).back(), State::active);
        }
        EXPECT_TRUE(leftButton(MouseEventType::leftMouseUp));
        // Unlike lowering on request, a fall withdraws the clipboard consent.
        EXPECT_FALSE(session.coordinator->clipboardConsent()->isEnabled());
        lingerEnds(session);
        ASSERT_TRUE(session.waitForEnd());
        EXPECT_EQ(curtainEvents().back(), "tearDown");
    }
}

TEST_F(CurtainSessionTest, ASilentClientLosesTheCurtainWhenTheLeaseRunsOut) {
    auto session = openCurtained();
    auto c = stream(session);
    ASSERT_EQ(request(c, true), State::active);
    // Renewed while the client was heard within 15 s, then the 60 s lease runs out.
    int ticks = 0;
    // The bound of 90 makes a lease that never runs out fail the test instead of looping for ever.
    while (!c->record.snapshot().byeReason() && ticks < 90) {
        tick();
        ++ticks;
        // The last renewal comes at about 14 or 15 s, and 60 s more give 74 or 75 s. Up to second
        // 73 the curtain must therefore still be up.
        if (ticks < 74) {
            ASSERT_EQ(states(c).back(), State::active) << "after " << ticks << " s";
        }
        // Before second 74 this is only a look without waiting. From then on the bye may be on its
        // way, and ticking on without waiting for it would count seconds too many.
        c->waitFor([](const auto& r) { return r.byeReason().has_value(); }, ticks >= 74 ? deadline : 0s);
    }
    EXPECT_GE(ticks, 74);
    // One second above the latest expected end, for a check that falls just before the lease does.
    EXPECT_LE(ticks, 76);
    EXPECT_TRUE(c->waitFor([](const auto& r) { return r.template controlOf<ControlMessage::PrivacyCurtainState>().back().state == State::ended; }));
    EXPECT_EQ(byeOf(c), "curtain_lost");
    lingerEnds(session);
}

TEST_F(CurtainSessionTest, ARequestBeforeTheSessionIsConnectedEndsIt) {
    auto session = openCurtained();
    // Without a pin the client stops at the code entry, where control messages already get through
    // but the session is not yet connected. The request is then a protocol error and not merely
    // refused.
    auto c = client(session, std::nullopt, nullptr, canvasCapabilities());
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
    c->sendControl(ControlMessage::PrivacyCurtainRequest{true});
    EXPECT_EQ(byeOf(c), "protocol");
}

// The real X11 curtain under a whole session, on a desktop of the test's own.
class CurtainX11SessionTest : public CurtainSessionTest {
protected:
    void SetUp() override {
        CurtainSessionTest::SetUp();
        std::string whyNot;
        desktop = curtaintest::CurtainX11Desktop::start(&whyNot);
        if (!desktop) GTEST_SKIP() << whyNot;
        // The curtain accepts only the exact set of monitors on its display, so the session's
        // canvas must name those of this desktop.
        canvasDisplayIDs.assign(desktop->displayIDs().begin(), desktop->displayIDs().end());
    }

    // Setting, permissions and clock stay those of the recording tests; only the backend differs.
    // It gets the main thread's executor, on which its callbacks then run.
    PrivacyCurtainEnvironment x11Environment() {
        auto e = environment();
        e.makeBackend = [executor = mainThread.executor(), name = desktop->name()]() -> std::unique_ptr<PrivacyCurtainBackend> {
            return std::make_unique<RandRGammaCurtain>(executor, name);
        };
        return e;
    }

    std::unique_ptr<curtaintest::CurtainX11Desktop> desktop;
};

TEST_F(CurtainX11SessionTest, TheEmergencyKeyStopsTheSessionAndGivesTheScreensBack) {
    auto session = openCurtained(x11Environment());
    auto c = stream(session);
    ASSERT_EQ(request(c, true), State::active);
    EXPECT_TRUE(desktop->isBlack());
    session.coordinator->clipboardConsent()->setEnabled(true);
    holdLeftButton(session, c);
    // The key goes through the X server and the curtain's own grab, where the other tests call the
    // callback directly.
    ASSERT_TRUE(desktop->pressEmergencyKey());
    EXPECT_EQ(byeOf(c), "emergency_stop");
    EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::EmergencyStop>().empty(); }));
    EXPECT_TRUE(leftButton(MouseEventType::leftMouseUp));
    EXPECT_FALSE(session.coordinator->clipboardConsent()->isEnabled());
    // Read without waiting: once the client has been told, the screens must already be back and
    // the key let go.
    EXPECT_TRUE(desktop->isLinear());
    EXPECT_TRUE(desktop->emergencyKeyFree());
    lingerEnds(session);
    ASSERT_TRUE(session.waitForEnd());
}

TEST_F(CurtainX11SessionTest, AScreenChangeEndsTheSessionWithDesktopChanged) {
    auto session = openCurtained(x11Environment());
    auto c = stream(session);
    ASSERT_EQ(request(c, true), State::active);
    EXPECT_TRUE(desktop->isBlack());
    // No tick is needed, because the X server reports the change itself.
    ASSERT_TRUE(desktop->changeScreen());
    EXPECT_EQ(byeOf(c), "desktop_changed");
    EXPECT_TRUE(c->waitFor([](const auto& r) { return r.template controlOf<ControlMessage::PrivacyCurtainState>().back().state == State::ended; }));
    EXPECT_TRUE(desktop->isLinear());
    lingerEnds(session);
    ASSERT_TRUE(session.waitForEnd());
}

TEST_F(CurtainX11SessionTest, ALockEndsTheSessionWithLocked) {
    auto session = openCurtained(x11Environment());
    auto c = stream(session);
    ASSERT_EQ(request(c, true), State::active);
    // The lock is told to the session by the host and not by the X server, yet the ramps must come
    // back all the same.
    loop.await(session.coordinator->handle(HostSystemEvent::screenLocked));
    EXPECT_EQ(byeOf(c), "locked");
    EXPECT_TRUE(desktop->isLinear());
    lingerEnds(session);
    ASSERT_TRUE(session.waitForEnd());
}

}  // namespace
}  // namespace velto::host::sessiontest
