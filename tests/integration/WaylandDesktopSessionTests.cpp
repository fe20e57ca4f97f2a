// Whole host sessions on the headless GNOME desktop of scripts/test: the host's capture factory
// made from mutter's API, and a client that decodes what the session sends. Mutter renders every
// captured frame in software, so these stay few and share the desktop's lock.
#include "HostSessionHarness.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "VeltoCore/Capture/CaptureRestartMachine.h"
#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"
#include "WaylandDesktop.h"

namespace velto::host::sessiontest {
namespace {

using namespace waylandtest;

// Time for capture's restart policy running `factor` times as fast as the real one: its sleeps
// are that much shorter and its clock that much faster, so its schedule holds, shortened.
class HurriedTime final : public TaskSleeper {
public:
    static constexpr int factor = 10;
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        co_await SystemTaskSleeper::shared().sleep(duration / factor);
    }
    std::chrono::steady_clock::time_point now() const {
        return start_ + (std::chrono::steady_clock::now() - start_) * factor;
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class WaylandDesktopSessionTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        address = gnomeBusAddress();
        if (!address) GTEST_SKIP() << "no headless GNOME desktop (scripts/test starts one)";
    }

    // The host's capture of that desktop, as the host service makes it; only the login
    // session's lock state is taken as unlocked (the test's system bus has no login manager).
    // Each capture it makes is kept for the test. With `hurried`, capture's restart clock runs
    // at its pace and each question to mutter waits `answerWait`.
    CaptureFactory captureFactory(HurriedTime* hurried = nullptr,
                                  std::chrono::milliseconds answerWait =
                                      mutter::MutterScreenCaptureBackend::defaultAnswerWait) {
        auto system = mutterCaptureSystem(gnomeBus(*address), answerWait);
        system.probe.sessionLocked = [] { return false; };
        if (hurried) {
            system.sleeper = hurried;
            system.clock = [hurried] { return hurried->now(); };
        }
        auto factory = makeCaptureFactory(loop.executor(), std::move(system));
        return [this, factory]() {
            auto capture = factory();
            made.update([&](auto& all) { all.push_back(capture); });
            return capture;
        };
    }

    Session openOnTheDesktop() {
        return open([this](HostSessionCoordinator::Configuration& c) { c.captureFactory = captureFactory(); });
    }

    // A client paired at full tier, once its first frame is decoded.
    std::shared_ptr<TestClient> streamingClient(const Session& session,
                                                SessionCapabilities capabilities = clientCapabilities) {
        auto c = client(session, std::nullopt, nullptr, capabilities);
        c->connect();
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
        c->typeCode(*c->record.snapshot().codeEntry);
        approve(session, AuthorizationTier::full);
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 1; }))
            << "no frame decoded within " << deadline.count() << " s";
        return c;
    }
    std::shared_ptr<TestClient> streamingCanvasClient(const Session& session) {
        auto capabilities = clientCapabilities;
        capabilities.desktopCanvasVersion = 1;
        return streamingClient(session, capabilities);
    }

    // The newest readiness once it lists the displays: it comes on the control channel, which
    // may trail the first decoded frames.
    static std::optional<DisplayReadiness::Ready> readyDisplays(TestClient& c) {
        auto newestReady = [](const TestClient::Record& r) -> std::optional<DisplayReadiness::Ready> {
            auto all = r.controlOf<ControlMessage::DisplayReadiness>();
            const auto* ready = all.empty() ? nullptr : all.back().readiness.get<DisplayReadiness::Ready>();
            return ready ? std::optional(*ready) : std::nullopt;
        };
        if (!c.waitFor([&](const TestClient::Record& r) { return newestReady(r).has_value(); })) return std::nullopt;
        return newestReady(c.record.snapshot());
    }

    static bool newestFrameIs(const TestClient::Record& r, int width, int height) {
        return !r.frameSizes.empty() && r.frameSizes.back() == std::make_pair(width, height);
    }

    // Most of the newest frame is the test client's orange (the pointer may hide a point).
    static bool showsTheClient(const TestClient::Record& r) {
        auto near = std::count_if(r.frameLumaGrid.begin(), r.frameLumaGrid.end(),
                                  [](std::uint8_t luma) { return std::abs(int(luma) - clientLuma) <= 15; });
        return r.frameLumaGrid.size() == 16 && near >= 14;
    }

    // The host said bye: its half second of lingering passes and the session ends.
    void lingerAndEnd(const Session& session) {
        ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
        sleeper.advance(HostSessionCoordinator::lingerDuration);
        ASSERT_TRUE(session.waitForEnd());
    }

    std::optional<std::string> address;
    Watched<std::vector<std::shared_ptr<ScreenCaptureSession>>> made;
};

TEST_F(WaylandDesktopSessionTest, OneDisplayIsStreamedSwitchedAndRestartedWhenItsMonitorGoes) {
    auto session = openOnTheDesktop();
    auto c = streamingClient(session);
    // The main monitor, with the client full-screen on it.
    ASSERT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1280, 720) && showsTheClient(r); }))
        << "luma grid of the newest frame: " << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);

    // The readiness lists both monitors; the client picks the second one.
    auto ready = readyDisplays(*c);
    ASSERT_TRUE(ready) << "no readiness listing the displays";
    ASSERT_EQ(ready->displays.size(), 2u);
    auto second = std::find_if(ready->displays.begin(), ready->displays.end(),
                               [](const DisplayDescriptor& d) { return d.pixelWidth == 1024; });
    ASSERT_NE(second, ready->displays.end());
    EXPECT_FALSE(second->isMain);
    EXPECT_EQ(ready->activeDisplayID, std::find_if(ready->displays.begin(), ready->displays.end(), [](const auto& d) {
                                          return d.isMain;
                                      })->displayID);
    c->sendControl(ControlMessage::SelectDisplay{second->displayID});
    ASSERT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1024, 768); }))
        << "frames stayed " << c->record.snapshot().frameSizes.back().first << " wide";

    {
        // The monitor goes: capture restarts on the main one and the session goes on.
        SecondMonitorRemoved removal(*address);
        ASSERT_TRUE(removal.removed());
        EXPECT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1280, 720) && showsTheClient(r); }))
            << "frames stayed " << c->record.snapshot().frameSizes.back().first << " wide";
        EXPECT_TRUE(logged("capture restart"));
        // It comes back: capture stays where it is, and frames keep coming.
        ASSERT_TRUE(removal.restore());
        auto decoded = c->record.snapshot().framesDecoded;
        EXPECT_TRUE(c->waitFor([decoded](const auto& r) { return r.framesDecoded > decoded + 10; }));
        EXPECT_TRUE(newestFrameIs(c->record.snapshot(), 1280, 720));
    }
    EXPECT_FALSE(c->record.snapshot().byeReason());

    // The client leaves; the session's teardown stops the capture with every stream closed.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
    auto captures = made.snapshot();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(loop.await(captures.front()->stoppedCaptureCount()), std::optional<std::int64_t>(0));
}

TEST_F(WaylandDesktopSessionTest, EverySwitchOnABusyMachineEndsAtTheNewDisplaysSize) {
    auto session = openOnTheDesktop();
    auto c = streamingClient(session);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1280, 720); }));
    auto ready = readyDisplays(*c);
    ASSERT_TRUE(ready) << "no readiness listing the displays";
    ASSERT_EQ(ready->displays.size(), 2u);
    const auto main = ready->displays[0].isMain ? ready->displays[0] : ready->displays[1];
    const auto other = ready->displays[0].isMain ? ready->displays[1] : ready->displays[0];

    BusyProcessors busy;
    // The still second monitor and back, a few times: each switch shows the display asked for.
    for (int round = 0; round < 3; ++round) {
        for (const auto& display : {other, main}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", display " << display.displayID);
            auto width = static_cast<int>(display.pixelWidth), height = static_cast<int>(display.pixelHeight);
            c->sendControl(ControlMessage::SelectDisplay{display.displayID});
            ASSERT_TRUE(c->waitFor([&](const auto& r) { return newestFrameIs(r, width, height); }))
                << "frames stayed " << c->record.snapshot().frameSizes.back().first << " wide";
        }
    }
    EXPECT_FALSE(c->record.snapshot().byeReason());
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
}

// A session whose streaming starts while mutter stands still (a login's busiest moment): capture
// start waits for mutter instead of taking its silence for "no display", and the client's last
// readiness is "ready" with both monitors, from which it can switch.
TEST_F(WaylandDesktopSessionTest, AStartWhileMutterIsStoppedEndsReadyWithBothDisplays) {
    auto pid = mutterPid();
    if (!pid) GTEST_SKIP() << "mutter's process id is unknown (scripts/test records it)";
    auto session = openOnTheDesktop();
    auto c = client(session);
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
    c->typeCode(*c->record.snapshot().codeEntry);
    std::chrono::steady_clock::time_point resumed;
    {
        StoppedMutter stopped(*pid, 3s);
        ASSERT_TRUE(stopped.stopped());
        approve(session, AuthorizationTier::full);
        ASSERT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 1; }, 60s))
            << "no frame decoded within 60 s";
        EXPECT_TRUE(stopped.resumed()) << "frames came while mutter stood still";
        resumed = stopped.resumedAt();
    }
    std::cout << "first frame " << std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count()
              << " s after mutter continued" << (logged("capture restart") ? ", after a capture restart" : "")
              << std::endl;

    auto newestReady = [](const TestClient::Record& r) -> std::optional<DisplayReadiness::Ready> {
        auto all = r.controlOf<ControlMessage::DisplayReadiness>();
        const auto* ready = all.empty() ? nullptr : all.back().readiness.get<DisplayReadiness::Ready>();
        return ready ? std::optional(*ready) : std::nullopt;
    };
    ASSERT_TRUE(c->waitFor([&](const TestClient::Record& r) {
        auto ready = newestReady(r);
        return ready && ready->displays.size() == 2;
    })) << "the newest readiness is not ready with both displays";
    ASSERT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1280, 720); }));
    auto ready = *newestReady(c->record.snapshot());
    auto other = std::find_if(ready.displays.begin(), ready.displays.end(),
                              [&](const DisplayDescriptor& d) { return d.displayID != ready.activeDisplayID; });
    ASSERT_NE(other, ready.displays.end());
    c->sendControl(ControlMessage::SelectDisplay{other->displayID});
    ASSERT_TRUE(c->waitFor([](const auto& r) { return newestFrameIs(r, 1024, 768); }))
        << "frames stayed " << c->record.snapshot().frameSizes.back().first << " wide";
    ASSERT_TRUE(c->waitFor([&](const TestClient::Record& r) {
        auto newest = newestReady(r);
        return newest && newest->activeDisplayID == other->displayID && newest->displays.size() == 2;
    })) << "the readiness after the switch does not name the second display";
    EXPECT_FALSE(c->record.snapshot().byeReason());
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
}

// Each display switch is told once: by the switch itself, never again by the check that
// follows capture's own changes (the switch attached a new capturer). A second telling came a
// few milliseconds after the first, so each switch is given a quiet half second to show it.
TEST_F(WaylandDesktopSessionTest, EachDisplaySwitchIsToldOnce) {
    auto session = openOnTheDesktop();
    auto c = streamingClient(session);
    auto ready = readyDisplays(*c);
    ASSERT_TRUE(ready) << "no readiness listing the displays";
    ASSERT_EQ(ready->displays.size(), 2u);
    const auto main = ready->displays[0].isMain ? ready->displays[0] : ready->displays[1];
    const auto other = ready->displays[0].isMain ? ready->displays[1] : ready->displays[0];
    auto tellings = [](const TestClient::Record& r) { return r.controlOf<ControlMessage::DisplayReadiness>(); };

    const int switches = 16;
    std::vector<std::string> misses;
    for (int i = 0; i < switches; ++i) {
        const auto& target = i % 2 == 0 ? other : main;
        auto before = tellings(c->record.snapshot()).size();
        c->sendControl(ControlMessage::SelectDisplay{target.displayID});
        ASSERT_TRUE(c->waitFor([&](const TestClient::Record& r) {
            auto all = tellings(r);
            const auto* newest = all.size() > before ? all.back().readiness.get<DisplayReadiness::Ready>() : nullptr;
            return newest && newest->activeDisplayID == target.displayID;
        })) << "switch " << i << " was never told";
        std::this_thread::sleep_for(500ms);
        auto told = tellings(c->record.snapshot()).size() - before;
        if (told != 1) {
            misses.push_back("switch " + std::to_string(i) + " to display " + std::to_string(target.displayID) +
                             " told " + std::to_string(told) + " times");
        }
    }
    std::string missed;
    for (const auto& miss : misses) missed += miss + "\n";
    EXPECT_TRUE(misses.empty()) << misses.size() << " of " << switches << " switches:\n" << missed;
    EXPECT_FALSE(c->record.snapshot().byeReason());
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
}

// Streaming that starts while mutter stays silent past capture's patience: the client hears
// "asleep" as soon as the first start failed (naming why in the log), and capture gives up,
// ending the session with "capture", within the restart back-off's own length rather than once
// per attempt. CI runs capture's restart clock ten times as fast with 1 s answer waits;
// VELTO_MUTTER_SILENCE_REAL=1 runs it at the real pace (about a minute).
TEST_F(WaylandDesktopSessionTest, AStartWhileMutterStaysSilentSaysAsleepAtOnceAndGivesUpInTime) {
    auto pid = mutterPid();
    if (!pid) GTEST_SKIP() << "mutter's process id is unknown (scripts/test records it)";
    const bool real = std::getenv("VELTO_MUTTER_SILENCE_REAL") != nullptr;
    HurriedTime hurried;
    const auto answerWait = real ? mutter::MutterScreenCaptureBackend::defaultAnswerWait : 1000ms;
    const auto patience = real ? CaptureRestartMachine::patience() : CaptureRestartMachine::patience() / HurriedTime::factor;
    auto session = open([&](HostSessionCoordinator::Configuration& c) {
        c.captureFactory = captureFactory(real ? nullptr : &hurried, answerWait);
    });
    auto c = client(session);
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
    c->typeCode(*c->record.snapshot().codeEntry);
    auto seconds = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); };
    {
        StoppedMutter stopped(*pid, 300s);
        ASSERT_TRUE(stopped.stopped());
        auto approved = std::chrono::steady_clock::now();
        approve(session, AuthorizationTier::full);
        ASSERT_TRUE(c->waitFor(
            [](const auto& r) { return !r.template controlOf<ControlMessage::DisplayReadiness>().empty(); },
            patience + 30s))
            << "no readiness";
        auto told = std::chrono::steady_clock::now() - approved;
        EXPECT_EQ(c->record.snapshot().controlOf<ControlMessage::DisplayReadiness>().front().readiness,
                  DisplayReadiness::asleep());
        ASSERT_TRUE(c->waitFor([](const auto& r) { return r.byeReason().has_value(); }, patience + 10 * answerWait + 60s))
            << "capture never gave up";
        auto gaveUp = std::chrono::steady_clock::now() - approved;
        EXPECT_FALSE(stopped.resumed()) << "mutter was silent throughout";
        EXPECT_EQ(c->record.snapshot().byeReason(), std::optional<std::string>("capture"));
        std::cout << (real ? "real pace" : "hurried ten times") << ", answer wait " << answerWait.count()
                  << " ms: told asleep after " << seconds(told) << " s, bye \"capture\" after " << seconds(gaveUp)
                  << " s (patience " << seconds(patience) << " s)" << std::endl;
        // Two answer waits (the display list, then the readiness's questions) and some slack.
        EXPECT_LT(told, 2 * answerWait + 5s);
        // The patience, the last answer wait and the first start's, and some slack; each
        // attempt waiting its own answer in full would take ten of them more.
        EXPECT_LT(gaveUp, patience + 3 * answerWait + 10s);
    }
    EXPECT_TRUE(logged("the display list cannot be read")) << "the failed start names its cause";
    lingerAndEnd(session);
}

TEST_F(WaylandDesktopSessionTest, ACanvasHoldsBothMonitorsInOnePictureAndEndsWhenOneGoes) {
    auto session = openOnTheDesktop();
    auto c = streamingCanvasClient(session);
    auto seen = c->record.snapshot();
    auto layouts = seen.controlOf<ControlMessage::DesktopLayout>();
    ASSERT_EQ(layouts.size(), 1u);
    const auto& layout = layouts.front().layout;
    EXPECT_EQ(layout.desktopBounds, (DesktopRect{0, 0, 2304, 768}));
    ASSERT_EQ(layout.displays.size(), 2u);
    EXPECT_TRUE(layout.displays[0].isMain);
    EXPECT_EQ(layout.displays[0].globalBounds, firstMonitor);
    EXPECT_EQ(layout.displays[1].globalBounds, secondMonitor);

    // One picture of both: the client's orange on the left monitor, mutter's bare background on
    // the right one (the grid's two right columns lie beyond 1280 of 2304).
    auto bothMonitors = [](const TestClient::Record& r) {
        if (r.frameLumaGrid.size() != 16) return false;
        int left = 0, right = 0;
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 4; ++column) {
                int luma = r.frameLumaGrid[static_cast<std::size_t>(row * 4 + column)];
                if (column < 2 && std::abs(luma - clientLuma) <= 15) ++left;
                if (column >= 2 && luma < 100) ++right;
            }
        }
        return left >= 7 && right >= 7;
    };
    EXPECT_TRUE(c->waitFor(bothMonitors)) << "luma grid of the newest frame: "
                                          << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);
    for (const auto& [width, height] : c->record.snapshot().frameSizes) {
        EXPECT_NEAR(static_cast<double>(width) / height, 2304.0 / 768, 0.05) << width << "x" << height;
    }

    // A monitor goes: the canvas no longer matches the desktop and the session ends.
    SecondMonitorRemoved removal(*address);
    ASSERT_TRUE(removal.removed());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.byeReason().has_value(); }));
    EXPECT_EQ(c->record.snapshot().byeReason(), std::optional<std::string>("desktop_changed"));
    lingerAndEnd(session);
}

}  // namespace
}  // namespace velto::host::sessiontest
