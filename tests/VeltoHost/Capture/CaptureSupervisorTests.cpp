/*
 * Drives a capture supervisor through starts, failures, restarts, display changes, switches and
 * stops, over a fake screen backend and a sleeper whose time is moved by hand. The fixture ties
 * the supervisor to state the tests can change: flags behind the host probe, a registrar that can
 * report a display change, and a list that collects the reasons for giving up. The supervisor
 * works on the engine loop while the test thread awaits its answers or polls for them. Timed tests
 * prepare the backend first, then wait until the expected sleep is pending, and only then advance
 * the time.
 */
#include "VeltoHost/Capture/CaptureSupervisor.h"

#include <gtest/gtest.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/SessionError.h"
#include "VeltoHost/System/HostSystemEvent.h"
#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace testing;
using State = CaptureRestartState;

// The main display sits at x 0 and the other starts where its 1920 pixels end. Capture begins on
// 11, the main one; 22 is the one to switch to.
const CaptureDisplay left = testDisplay(11, true, 0);
const CaptureDisplay right = testDisplay(22, false, 1920);

// Holds each relay until it is unregistered, so count() shows whether the supervisor takes its
// registration back. The mutex is there because the supervisor registers from its own loop while
// the test thread fires and counts.
class RecordingRegistrar final : public DisplayReconfigurationRegistrar {
public:
    int registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override {
        std::lock_guard guard(mutex_);
        relays_.push_back(relay);
        return 0;
    }
    int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override {
        std::lock_guard guard(mutex_);
        // Erasing a relay that is not in the list changes nothing and still returns 0.
        std::erase(relays_, relay);
        return 0;
    }
    void fire() {
        // The relays are copied under the lock and called outside it: a relay that registered or
        // unregistered from forward() would otherwise deadlock on this non-recursive mutex. The
        // copies also keep the relays alive during the calls.
        std::vector<std::shared_ptr<ReconfigurationRelay>> relays;
        {
            std::lock_guard guard(mutex_);
            relays = relays_;
        }
        for (const auto& r : relays) r->forward();
    }
    std::size_t count() {
        std::lock_guard guard(mutex_);
        return relays_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ReconfigurationRelay>> relays_;
};

// Gives each test an unstarted supervisor over both displays. Tests that need a failing or second
// one make it themselves, sharing the same backend, registrar and time.
class CaptureSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen->setDisplays(std::vector<CaptureDisplay>{left, right});
        supervisor = makeSupervisor();
    }

    void TearDown() override {
        // A listing still held, for instance after a failed assertion, could keep stop() from
        // finishing, so it is released first. Some tests have already stopped the supervisor, so
        // stop() has to bear being called twice.
        screen->releaseListings();
        loop.await(supervisor->stop());
    }

    std::shared_ptr<CaptureSupervisor> makeSupervisor() {
        CaptureSupervisor::Dependencies d;
        d.registrar = registrar;
        auto backend = screen;
        d.displayProvider = [backend]() -> asio::awaitable<std::optional<std::vector<CaptureDisplay>>> {
            // A test can hold this listing for as long as it likes, so it goes through runBlocking
            // instead of being called directly in the coroutine. The inner lambda has its own
            // pointer to the backend.
            auto blocking = runBlocking([backend] { return backend->currentDisplays(); });
            co_return co_await std::move(blocking);
        };
        // The flags are read at each call, so a test can change them while the supervisor runs.
        // They are atomic because the probe is not asked from the test thread.
        d.probe.screenRecordingGranted = [this] { return granted.load(); };
        d.probe.sessionLocked = [this] { return locked.load(); };
        d.probe.displaysAsleep = [this] { return asleep.load(); };
        d.platform.screen = screen;
        d.sleeper = &sleep;
        // The clock reads the sleeper's time, so the times the supervisor computes and the sleeps
        // it asks for move together when a test advances.
        d.clock = [this] {
            return CaptureSupervisor::Clock::time_point(
                std::chrono::duration_cast<CaptureSupervisor::Clock::duration>(sleep.now()));
        };
        return CaptureSupervisor::make(loop.executor(), std::move(d));
    }

    void start() {
        // Returns when the first attempt is over, whether it succeeded or not; a failed one shows
        // in the machine's state or in `giveUps`. The lock is needed because the handler may run
        // off the test thread.
        loop.await(supervisor->start(nullptr, [this](std::string reason) {
            std::lock_guard guard(mutex);
            giveUps.push_back(std::move(reason));
        }));
    }

    std::vector<std::string> gaveUp() {
        std::lock_guard guard(mutex);
        return giveUps;
    }

    CaptureRestartMachine machine() { return loop.await(supervisor->restartMachine()); }

    bool waitForState(const std::function<bool(const State&)>& wanted) {
        // Every try fetches the machine anew, since machine() returns a copy that does not follow
        // later changes.
        return eventually([&] { return wanted(machine().state()); });
    }

    static bool runningOn(const State& s, std::uint32_t id) {
        // get() gives null when the state is another one, so this is false while capture is
        // checking, restarting or recovering.
        auto running = s.get<State::Running>();
        return running && running->display.id == id;
    }

    EngineLoop loop;
    // Declared before the supervisor and so destroyed after it, which matters because the
    // supervisor is given a plain pointer to it.
    ManualTaskSleeper sleep;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
    std::atomic<bool> granted = true, locked = false, asleep = false;
    std::shared_ptr<CaptureSupervisor> supervisor;
    std::mutex mutex;
    std::vector<std::string> giveUps;
};

TEST_F(CaptureSupervisorTest, CapturesTheMainDisplayAndClosesEveryStreamOnStop) {
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
    EXPECT_TRUE(supervisor->isValid());
    bool ran = false;
    EXPECT_TRUE(supervisor->performIfValid([&] { ran = true; }));
    EXPECT_TRUE(ran);

    start();
    EXPECT_TRUE(runningOn(machine().state(), 11));
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{1920, 1080}));
    EXPECT_EQ(loop.await(supervisor->activeCaptureBounds()), std::optional(left.bounds));
    // The count is 1 while a capture is open, and 0 both before the start and after the stop.
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(1));
    EXPECT_EQ(registrar->count(), 1u);
    auto* stream = screen->lastStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->isRunning());

    loop.await(supervisor->stop());
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{0, 0}));
    EXPECT_EQ(registrar->count(), 0u);
    EXPECT_TRUE(machine().state().is<State::Stopped>());
    // Validity outlasts the stop, so it cannot be used to tell whether capture is running.
    EXPECT_TRUE(supervisor->isValid());
    // A start after stop does nothing.
    start();
    // The backend counts the streams ever opened, so 1 means that the second start opened none.
    EXPECT_EQ(screen->streamCount(), 1u);
    EXPECT_TRUE(gaveUp().empty());
}

TEST_F(CaptureSupervisorTest, StartFailuresRecoverOrGiveUpByCode) {
    // A missing display is looked for again 500 ms later.
    screen->failStart(11, CaptureStopCode::displayGone);
    start();
    // Holds the display to look for, the number of the attempt, and the cause.
    EXPECT_EQ(machine().state(), State(State::Recovering{11, 1, CaptureRestartReason::startFailed}));
    ASSERT_TRUE(sleep.waitForSleep(500ms));
    // The failure stays set until it is cleared, so it must go before the time moves, or the retry
    // would fail as well.
    screen->failStart(11, std::nullopt);
    sleep.advance(500ms);
    ASSERT_TRUE(waitForState([](const State& s) { return runningOn(s, 11); }));
    EXPECT_EQ(machine().restartCount(), 1);
    EXPECT_TRUE(gaveUp().empty());

    // Another code gives up at once, through the handler, once.
    auto other = makeSupervisor();
    screen->failStart(11, -3801);
    loop.await(other->start(nullptr, [this](std::string reason) {
        std::lock_guard guard(mutex);
        giveUps.push_back(std::move(reason));
    }));
    EXPECT_EQ(gaveUp(), std::vector<std::string>{"capture could not start, code -3801"});
    EXPECT_TRUE(loop.await(other->restartMachine()).state().is<State::Stopped>());
    loop.await(other->stop());
    // Stopping a supervisor that has already given up must not report a second time.
    EXPECT_EQ(gaveUp().size(), 1u);
}

// The session hears of every change capture makes by itself: the readiness it told the client
// ("asleep" after a failed start) is then checked again.
TEST_F(CaptureSupervisorTest, ARestartThatAttachesADisplayAndADisplayChangeAreTold) {
    std::atomic<int> told = 0;
    supervisor->setReadinessChangeHandler([&] { ++told; });
    screen->failStart(11, CaptureStopCode::displayGone);
    start();
    EXPECT_EQ(told.load(), 0) << "nothing attached yet";
    auto before = loop.await(supervisor->displayReadiness());
    // The probe says nothing is asleep; the answer is "asleep" because no display is attached yet.
    EXPECT_EQ(before.readiness, DisplayReadiness::asleep());
    ASSERT_TRUE(sleep.waitForSleep(500ms));
    screen->failStart(11, std::nullopt);
    sleep.advance(500ms);
    ASSERT_TRUE(eventually([&] { return told.load() == 1; }));
    auto after = loop.await(supervisor->displayReadiness());
    EXPECT_TRUE(after.readiness.get<DisplayReadiness::Ready>()) << "told after the display is attached";

    // The sleeper is not advanced after this, so the second call comes from the change itself and
    // not from the check that follows 500 ms later.
    registrar->fire();
    EXPECT_TRUE(eventually([&] { return told.load() == 2; }));
}

// A desktop that never answers, each question taking 3 s to time out: the failed start names its
// cause, the session is told "asleep" without another wait, and capture gives up once the
// back-off's own 55.5 s have passed (plus the last question), because each wait runs from when
// its look was due; waiting out every back-off after every time-out would take 27 s more.
TEST_F(CaptureSupervisorTest, ASilentDesktopEndsCaptureWithinTheBackOffCountedFromEachLooksDue) {
    static constexpr auto timeOut = 3s;
    std::atomic<int> asked = 0;
    CaptureSupervisor::Dependencies d;
    d.registrar = registrar;
    // Moving the sleeper's time by 3 s plays the part of the time-out. The empty optional means
    // the list could not be read, which is not the same as a list without displays.
    d.displayProvider = [this, &asked]() -> asio::awaitable<std::optional<std::vector<CaptureDisplay>>> {
        ++asked;
        sleep.advance(timeOut);
        co_return std::nullopt;
    };
    d.probe.screenRecordingGranted = [] { return true; };
    d.probe.sessionLocked = [] { return false; };
    d.probe.displaysAsleep = [] { return false; };
    d.platform.screen = screen;
    d.sleeper = &sleep;
    d.clock = [this] {
        return CaptureSupervisor::Clock::time_point(
            std::chrono::duration_cast<CaptureSupervisor::Clock::duration>(sleep.now()));
    };
    auto silent = CaptureSupervisor::make(loop.executor(), std::move(d));
    std::vector<std::string> lines;
    std::mutex linesMutex;
    auto previous = Log::setSink([&](const LogRecord& record) {
        std::lock_guard guard(linesMutex);
        lines.push_back(record.message);
    });
    loop.await(silent->start(nullptr, [this](std::string reason) {
        std::lock_guard guard(mutex);
        giveUps.push_back(std::move(reason));
    }));
    // Taken after the first question has used its 3 s, so the times below count from the failure
    // of the start.
    auto started = sleep.now();
    // No display was ever listed, so the display to look for is 0.
    EXPECT_EQ(loop.await(silent->restartMachine()).state(),
              State(State::Recovering{0, 1, CaptureRestartReason::startFailed}));
    auto readiness = loop.await(silent->displayReadiness());
    EXPECT_EQ(readiness.readiness, DisplayReadiness::asleep());
    EXPECT_EQ(asked.load(), 1) << "the readiness does not ask a silent desktop again";
    EXPECT_EQ(sleep.now(), started);

    // The first look is due 500 ms after the failure, each later one 1 s, 2 s, 4 s and then 8 s
    // after the one before: looks 2 to 4 are late already and go at once, look 5 waits what is
    // left of its 8 s, and so on.
    std::vector<std::chrono::milliseconds> waits{500ms, 3000ms, 5000ms, 5000ms, 5000ms, 5000ms, 5000ms};
    // The looks are due at 0.5, 1.5, 3.5, 7.5, 15.5 s and then every 8 s up to 55.5 s. Look 1 runs
    // from 0.5 to 3.5 s; looks 2, 3 and 4 follow without a pause and end at 12.5 s. Look 5 then
    // waits 3 s for 15.5 s and ends at 18.5 s, and each of the last five waits 5 s. That makes
    // seven sleeps for ten looks.
    for (auto wait : waits) {
        SCOPED_TRACE(::testing::Message() << "wait " << wait.count() << " ms at " << (sleep.now() - started).count());
        ASSERT_TRUE(sleep.waitForSleep(wait));
        sleep.advance(wait);
    }
    ASSERT_TRUE(eventually([&] { return gaveUp().size() == 1; }));
    EXPECT_EQ(gaveUp().front(), "no display available after 10 attempts");
    // One question from the start and ten from the looks.
    EXPECT_EQ(asked.load(), 11);
    // The tenth look begins at 55.5 s and takes its own 3 s, 58.5 s in all.
    EXPECT_EQ(sleep.now() - started, 55500ms + timeOut);
    loop.await(silent->stop());
    Log::setSink(previous);
    std::lock_guard guard(linesMutex);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "capture start failed: the display list cannot be read (the desktop does not answer)"),
              lines.end());
}

TEST_F(CaptureSupervisorTest, AStreamStopRestartsAndAStaleReportIsIgnored) {
    start();
    auto* first = screen->lastStream();
    first->stopWith(CaptureStopCode::displayGone);
    // Until the stop has been handled the machine still says it runs on 11, so the state alone
    // could pass too early; the restart count shows that the restart took place.
    ASSERT_TRUE(waitForState([](const State& s) { return runningOn(s, 11); }) &&
                eventually([&] { return machine().restartCount() == 1; }));
    EXPECT_EQ(screen->streamCount(), 2u);
    EXPECT_EQ(machine().consecutiveRestarts(), 1);

    // A stop code the machine cannot retry ends capture.
    screen->lastStream()->stopWith(7);
    ASSERT_TRUE(eventually([&] { return gaveUp().size() == 1; }));
    EXPECT_EQ(gaveUp().front(), "stream stopped with code 7");
}

TEST_F(CaptureSupervisorTest, StopDuringARestartLeavesNoStreamOpen) {
    start();
    // Holds the restart at its listing, so that the stop arrives while the restart is half done.
    screen->holdListings();
    screen->lastStream()->stopWith(CaptureStopCode::displayGone);
    // The restart's new capturer now waits for the display list (the old one is stopped).
    ASSERT_TRUE(screen->waitForHeldListing());
    // Started as a future and not awaited at once, because the listing is released only on the
    // next line. The bounded wait turns a hang into a failure, and get() passes on any exception.
    auto stopped = asio::co_spawn(loop.executor(), supervisor->stop(), asio::use_future);
    screen->releaseListings();
    ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
    stopped.get();
    // Looks at every stream, including one the interrupted restart might have opened after the
    // stop.
    for (auto* stream : screen->streams()) {
        EXPECT_FALSE(stream->isRunning());
    }
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
    EXPECT_TRUE(machine().state().is<State::Stopped>());
    EXPECT_TRUE(gaveUp().empty());
}

TEST_F(CaptureSupervisorTest, DisplayChangesAreCheckedOnceAndRestartWithTheNewGeometry) {
    start();
    auto generation = loop.await(supervisor->displayGeneration());
    registrar->fire();
    registrar->fire();
    // Both changes are counted, but they share one pending 500 ms sleep: a burst of changes leads
    // to a single check.
    ASSERT_TRUE(eventually([&] { return loop.await(supervisor->displayGeneration()) == generation + 2; }));
    ASSERT_TRUE(sleep.waitForSleep(500ms));
    EXPECT_EQ(sleep.pendingCount(500ms), 1u);
    EXPECT_TRUE(machine().state().is<State::Checking>());

    // Same id with a new size, set before the time moves because the check lists the displays
    // after its sleep.
    auto smaller = testDisplay(11, true, 0, 1600, 900);
    screen->setDisplays(std::vector<CaptureDisplay>{smaller, right});
    sleep.advance(500ms);
    ASSERT_TRUE(waitForState([&](const State& s) {
        auto running = s.get<State::Running>();
        // Compares the whole display: the id is 11 before and after, so runningOn() could not see
        // the difference.
        return running && running->display == smaller;
    }));
    EXPECT_EQ(machine().restartCount(), 1);
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{1600, 900}));
}

TEST_F(CaptureSupervisorTest, AChangeDuringARestartIsCheckedOnceTheRestartSucceeded) {
    start();
    screen->holdListings();
    screen->lastStream()->stopWith(CaptureStopCode::displayGone);
    ASSERT_TRUE(screen->waitForHeldListing());
    registrar->fire();
    // The change does not take the machine out of its restart; it is remembered until the restart
    // is over.
    ASSERT_TRUE(eventually([&] { return machine().state().is<State::Restarting>(); }));
    screen->releaseListings();
    // Running again, the change seen meanwhile sends capture through one more check.
    ASSERT_TRUE(waitForState([](const State& s) { return s.is<State::Checking>(); }));
    ASSERT_TRUE(sleep.waitForSleep(500ms));
    sleep.advance(500ms);
    ASSERT_TRUE(waitForState([](const State& s) { return runningOn(s, 11); }));
    // The check finds the same display as before, so it adds no second restart.
    EXPECT_EQ(machine().restartCount(), 1);
}

TEST_F(CaptureSupervisorTest, WakeDuringABackOffListsTheDisplaysAtOnce) {
    screen->failStart(11, CaptureStopCode::displayGone);
    start();
    ASSERT_TRUE(sleep.waitForSleep(500ms));
    // Lets the next attempt succeed. The 500 ms are never advanced in this test, so only the wake
    // can have brought capture back.
    screen->failStart(11, std::nullopt);
    loop.await(supervisor->handleSystemEvent(HostSystemEvent::willSleep));
    EXPECT_TRUE(machine().state().is<State::Recovering>());
    loop.await(supervisor->handleSystemEvent(HostSystemEvent::didWake));
    ASSERT_TRUE(waitForState([](const State& s) { return runningOn(s, 11); }));
}

TEST_F(CaptureSupervisorTest, SwitchingDisplaysMovesCaptureAndAnswersEachCase) {
    // Switching needs a running capture: the answer is the same before the start and after the
    // stop.
    EXPECT_EQ(loop.await(supervisor->switchDisplay(22)), DisplaySwitchOutcome::notRunning());
    start();
    EXPECT_EQ(loop.await(supervisor->switchDisplay(11)), DisplaySwitchOutcome::alreadyActive(11));
    EXPECT_EQ(loop.await(supervisor->switchDisplay(99)), DisplaySwitchOutcome::unavailable(99));
    // Neither the display already in use nor the unknown one opened a stream.
    EXPECT_EQ(screen->streamCount(), 1u);

    EXPECT_EQ(loop.await(supervisor->switchDisplay(22)), DisplaySwitchOutcome::switched(22));
    auto snapshot = loop.await(supervisor->displayReadiness());
    EXPECT_EQ(snapshot.activeDisplayID, std::optional<std::uint32_t>(22));
    ASSERT_NE(snapshot.readiness.get<DisplayReadiness::Ready>(), nullptr);
    EXPECT_EQ(snapshot.readiness.get<DisplayReadiness::Ready>()->activeDisplayID, 22u);
    // A switch that was asked for does not count as a restart.
    EXPECT_EQ(machine().restartCount(), 0);

    // A display that cannot start: capture goes back, nobody gives up.
    screen->failStart(11, -1);
    EXPECT_EQ(loop.await(supervisor->switchDisplay(11)),
              DisplaySwitchOutcome::failed(11, "capture could not start on display 11, code -1"));
    EXPECT_TRUE(runningOn(machine().state(), 22));
    EXPECT_TRUE(gaveUp().empty());

    loop.await(supervisor->stop());
    EXPECT_EQ(loop.await(supervisor->switchDisplay(11)), DisplaySwitchOutcome::notRunning());
}

TEST_F(CaptureSupervisorTest, ReadinessFollowsTheProbeAndTheDisplays) {
    // 2880 pixels over a width of 1440 give the scale 2.0 expected below. The other display has a
    // width of 0 in its bounds, where a division would have no meaning, and is expected to report
    // 1.0.
    auto retina = CaptureDisplay{33, 2880, 1800, false, DesktopRect{1920, 0, 1440, 900}};
    auto flat = CaptureDisplay{44, 100, 100, false, DesktopRect{0, 2000, 0, 100}};
    screen->setDisplays(std::vector<CaptureDisplay>{left, retina, flat});

    auto before = loop.await(supervisor->displayReadiness());
    EXPECT_EQ(before.readiness, DisplayReadiness::asleep());  // nothing captured yet
    ASSERT_EQ(before.displays.size(), 3u);
    // The main display gets a fixed name, the others one made from their id.
    EXPECT_EQ(before.displays[0].name, "Main display");
    EXPECT_EQ(before.displays[1].name, "Display 33");
    EXPECT_DOUBLE_EQ(before.displays[1].scaleFactor, 2.0);
    EXPECT_DOUBLE_EQ(before.displays[2].scaleFactor, 1.0);

    start();
    struct Case {
        bool granted, locked, asleep;
        DisplayReadiness expected;
    };
    auto ready = loop.await(supervisor->displayReadiness());
    ASSERT_NE(ready.readiness.get<DisplayReadiness::Ready>(), nullptr);
    // The first row sets all three obstacles and expects the missing permission to win. The last
    // row clears them and expects the same ready answer as before, without a new start.
    for (const auto& c : std::vector<Case>{{false, true, true, DisplayReadiness::permissionDenied()},
                                           {true, true, false, DisplayReadiness::locked()},
                                           {true, false, true, DisplayReadiness::asleep()},
                                           {true, false, false, ready.readiness}}) {
        granted = c.granted;
        locked = c.locked;
        asleep = c.asleep;
        EXPECT_EQ(loop.await(supervisor->displayReadiness()).readiness, c.expected);
    }
    // Starting capture raises the generation, so a client can tell this list from the one it got
    // earlier.
    EXPECT_GT(ready.displays[0].displayGeneration, before.displays[0].displayGeneration);

    // An empty list is a valid answer: the displays are absent, and readiness falls back to
    // "asleep" although no flag is set.
    screen->setDisplays(std::vector<CaptureDisplay>{});
    auto none = loop.await(supervisor->displayReadiness());
    EXPECT_EQ(none.presence, DisplayPresence::absent());
    EXPECT_TRUE(none.displays.empty());
    EXPECT_EQ(none.readiness, DisplayReadiness::asleep());
}

TEST_F(CaptureSupervisorTest, QualityPolicyIsTakenOnlyBeforeStartAndOnlyWhenValid) {
    const ScreenVideoQualityPolicy bounded(ScreenCaptureResolutionLimit::bounded(1048576, 2048), 12,
                                           ScreenDegradationPreference::balanced);
    const ScreenVideoQualityPolicy invalid(ScreenCaptureResolutionLimit::native(), 0,
                                           ScreenDegradationPreference::balanced);
    // Zero frames per second is refused, and the refusal leaves the supervisor able to take a good
    // policy next.
    EXPECT_THROW(loop.await(supervisor->setQualityPolicy(invalid)), SessionError);
    loop.await(supervisor->setQualityPolicy(bounded));
    start();
    ASSERT_EQ(screen->configurations().size(), 1u);
    // The 1920 x 1080 display is scaled down with its shape nearly kept: 1362 x 766 = 1043292,
    // which is within the 1048576 of the policy.
    EXPECT_EQ(screen->configurations()[0].width, 1362);
    EXPECT_EQ(screen->configurations()[0].height, 766);
    EXPECT_EQ(screen->configurations()[0].framesPerSecond, 12);
    try {
        // The same policy was taken before the start, so only the timing can be the reason for
        // this refusal.
        loop.await(supervisor->setQualityPolicy(bounded));
        FAIL() << "a policy after start was taken";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.reason(), "video_quality");
    }
}

}  // namespace
}  // namespace velto::host
