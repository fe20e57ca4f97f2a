// A canvas client's whole session against the real desktop canvas: two monitors of an X server
// of the test's own, captured, composed, encoded and decoded by the client, with the client's
// pointer posted back into that server. The host's own capture factory makes the canvas where
// the screen's lock state does not matter; input needs a screen that counts as unlocked, which
// only a stand-in for the single-display session gives here (there is no login manager).
#include "HostSessionHarness.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

#include "TwoColourScreen.h"
#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoHost/Capture/DesktopCanvasCaptureSession.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoHost/Platform/X11/XTestEventPoster.h"
#include "doubles/PrivateXServer.h"

namespace velto::host::sessiontest {
namespace {

// The single-display session that a canvas client's session asks for its canvas: it makes the
// real canvas of the X server's monitors, with a screen that counts as unlocked and awake.
class CanvasMaker final : public ScreenCaptureSession {
public:
    explicit CanvasMaker(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy policy) override {
        policy_ = policy;
        co_return;
    }
    Awaitable<void> setExcludesHostApplication(bool excludes) override {
        excludes_ = excludes;
        co_return;
    }
    Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID sessionID) override {
        auto displays = X11MonitorDirectory::list();
        if (!displays) co_return nullptr;
        DesktopCanvasCaptureSession::Dependencies d;
        d.registrar = std::make_shared<RandRDisplayReconfigurationRegistrar>();
        d.streamFactory = DesktopCanvasCaptureSession::capturerFactory(
            executor_, DisplayCapturer::Platform{std::make_shared<X11ScreenCaptureBackend>(), nullptr});
        d.probe = SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
        d.screenAvailable = [] { return true; };
        co_return DesktopCanvasCaptureSession::make(executor_, sessionID, *displays, policy_, excludes_, std::move(d));
    }

    Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource>, GiveUpHandler) override { unused(); }
    Awaitable<void> stop() override { co_return; }
    Awaitable<void> handleSystemEvent(HostSystemEvent) override { co_return; }
    Awaitable<std::optional<DesktopLayout>> desktopLayout() override { co_return std::nullopt; }
    Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() override { co_return std::nullopt; }
    bool isValid() const override { return true; }
    bool isScreenAvailable() const override { return true; }
    void invalidate(const std::function<void()>& step) override { step(); }
    bool performIfValid(const std::function<void()>& step) override {
        step();
        return true;
    }
    Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() override { co_return 0; }
    Awaitable<CaptureSize> outputSize() override { co_return CaptureSize{}; }
    Awaitable<DesktopRect> captureBounds() override { co_return DesktopRect{}; }
    Awaitable<std::optional<DesktopRect>> activeCaptureBounds() override { co_return std::nullopt; }
    Awaitable<HostReadinessSnapshot> displayReadiness() override { unused(); }
    Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t) override { co_return DisplaySwitchOutcome::notRunning(); }

private:
    [[noreturn]] static void unused() { throw std::logic_error("a canvas maker is never started"); }

    asio::any_io_executor executor_;
    ScreenVideoQualityPolicy policy_{ScreenCaptureResolutionLimit::bounded(4194304, 4096), 30,
                                     ScreenDegradationPreference::balanced};
    bool excludes_ = false;
};

// Counts what reaches the X server.
class CountingPoster final : public EventPoster {
public:
    explicit CountingPoster(std::string display) : inner_(std::move(display)) {}
    bool post(const SystemInputEvent& event) override {
        ++posted;
        return inner_.post(event);
    }
    std::atomic<int> posted = 0;

private:
    XTestEventPoster inner_;
};

class DesktopCanvasOnXTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        std::string whyNot;
        server = velto::testing::PrivateXServer::start(&whyNot, "3840x1080x24");
        if (!server) GTEST_SKIP() << "no X server of the test's own: " << whyNot;
        const std::string display = server->display();
        ASSERT_EQ(run("xrandr -display " + display + " --setmonitor LEFT 1920/508x1080/286+0+0 screen"), 0);
        ASSERT_EQ(run("xrandr -display " + display + " --setmonitor RIGHT 1920/508x1080/286+1920+0 none"), 0);
        // Every part of capture opens $DISPLAY; this process's tests run one at a time.
        if (const char* previous = std::getenv("DISPLAY")) previousDisplay = previous;
        setenv("DISPLAY", display.c_str(), 1);
        xDisplay = XOpenDisplay(display.c_str());
        ASSERT_NE(xDisplay, nullptr);
        poster = std::make_shared<CountingPoster>(display);
    }

    void TearDown() override {
        HostFixture::TearDown();
        if (xDisplay) XCloseDisplay(xDisplay);
        if (previousDisplay) setenv("DISPLAY", previousDisplay->c_str(), 1);
        else unsetenv("DISPLAY");
        server.reset();
    }

    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    // A canvas client, paired at full tier, streaming and with desktop input ready.
    std::shared_ptr<TestClient> streamingCanvasClient(const Session& session) {
        auto capabilities = clientCapabilities;
        capabilities.desktopCanvasVersion = 1;
        auto c = client(session, std::nullopt, nullptr, capabilities);
        c->connect();
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
        c->typeCode(*c->record.snapshot().codeEntry);
        approve(session, AuthorizationTier::full);
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
        c->sendControl(ControlMessage::DesktopLayoutAccepted{session.coordinator->sessionID()});
        EXPECT_TRUE(
            c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopInputReady>().empty(); }));
        return c;
    }

    Session openCanvasSession() {
        return open([this](HostSessionCoordinator::Configuration& c) {
            auto executor = loop.executor();
            c.captureFactory = [executor]() -> std::shared_ptr<ScreenCaptureSession> {
                return std::make_shared<CanvasMaker>(executor);
            };
            c.eventPoster = poster;
        });
    }

    // The capture the host service makes: its single-display session makes the canvas. Only
    // the state probe answers for a desktop that is unlocked and awake.
    Session openHostCaptureSession() {
        return open([this](HostSessionCoordinator::Configuration& c) {
            auto system = x11CaptureSystem();
            system.probe =
                SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
            c.captureFactory = makeCaptureFactory(loop.executor(), std::move(system));
            c.eventPoster = poster;
        });
    }

    static void movePointer(TestClient& c, const Session& session, double x, double y) {
        c.send(DesktopInput(session.coordinator->sessionID(), InputEvent::PointerMove{x, y}).encoded(), "input");
    }

    // The host said bye: its half second of lingering passes and the session ends.
    void lingerAndEnd(const Session& session) {
        ASSERT_TRUE(sleeper.waitForSleep(HostSessionCoordinator::lingerDuration));
        sleeper.advance(HostSessionCoordinator::lingerDuration);
        ASSERT_TRUE(session.waitForEnd());
    }

    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        XQueryPointer(xDisplay, DefaultRootWindow(xDisplay), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
        return {rootX, rootY};
    }

    std::unique_ptr<velto::testing::PrivateXServer> server;
    std::optional<std::string> previousDisplay;
    Display* xDisplay = nullptr;
    std::shared_ptr<CountingPoster> poster;
};

TEST_F(DesktopCanvasOnXTest, TheHostsCaptureGivesACanvasClientTheLayoutThenFramesOfBothMonitors) {
    auto screen = TwoColourScreen::open();
    ASSERT_NE(screen, nullptr);
    screen->paint(0x101010, 0xf0f0f0);
    auto session = openHostCaptureSession();
    auto c = streamingCanvasClient(session);
    // LEFT dark and RIGHT bright, each in its half of the canvas.
    EXPECT_TRUE(c->waitFor([](const auto& r) { return TwoColourScreen::shows(r.frameLumaGrid, true); }))
        << "luma grid of the newest frame: " << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);
    auto seen = c->record.snapshot();

    auto layoutAt = std::find_if(seen.control.begin(), seen.control.end(),
                                 [](const auto& m) { return m.template get<ControlMessage::DesktopLayout>(); });
    auto readinessAt = std::find_if(seen.control.begin(), seen.control.end(),
                                    [](const auto& m) { return m.template get<ControlMessage::DisplayReadiness>(); });
    ASSERT_NE(layoutAt, seen.control.end());
    EXPECT_LT(layoutAt, readinessAt);
    const auto& layout = layoutAt->get<ControlMessage::DesktopLayout>()->layout;
    EXPECT_EQ(layout.sessionID, session.coordinator->sessionID());
    EXPECT_EQ(layout.frameWidth, 3840);
    EXPECT_EQ(layout.frameHeight, 1080);
    EXPECT_EQ(layout.desktopBounds, (DesktopRect{0, 0, 3840, 1080}));
    ASSERT_EQ(layout.displays.size(), 2u);
    EXPECT_TRUE(layout.displays[0].isMain);
    EXPECT_EQ(layout.displays[0].streamRect, (DesktopRect{0, 0, 1920, 1080}));
    EXPECT_EQ(layout.displays[1].streamRect, (DesktopRect{1920, 0, 1920, 1080}));

    // The encoder may scale the picture down, but every frame is the canvas: two monitors wide.
    ASSERT_FALSE(seen.frameSizes.empty());
    for (const auto& [width, height] : seen.frameSizes) {
        EXPECT_NEAR(static_cast<double>(width) / height, 3840.0 / 1080, 0.05) << width << "x" << height;
    }
}

TEST_F(DesktopCanvasOnXTest, PointerPositionsOnTheCanvasReachTheMonitorUnderThem) {
    auto session = openCanvasSession();
    auto c = streamingCanvasClient(session);

    movePointer(*c, session, 0.75, 0.5);
    EXPECT_TRUE(waitUntil([&] { return pointer() == std::pair{2880, 540}; })) << pointer().first;
    movePointer(*c, session, 0.25, 0.25);
    EXPECT_TRUE(waitUntil([&] { return pointer() == std::pair{960, 270}; })) << pointer().first;
}

TEST_F(DesktopCanvasOnXTest, AScreenSizeChangeEndsTheSessionOnceAndNothingIsInjectedAfter) {
    auto session = openCanvasSession();
    auto c = streamingCanvasClient(session);
    movePointer(*c, session, 0.75, 0.5);
    ASSERT_TRUE(waitUntil([&] { return pointer() == std::pair{2880, 540}; }));

    // The screen shrinks: the right monitor loses its last 840 columns.
    const std::string xrandr = "xrandr -display " + server->display();
    ASSERT_EQ(run(xrandr + " --newmode 3000x1080 0 3000 0 0 0 1080 0 0 0 && " + xrandr +
                  " --addmode screen 3000x1080 && " + xrandr + " --output screen --mode 3000x1080 --fb 3000x1080"),
              0);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.byeReason().has_value(); }));
    const int postedAtEnd = poster->posted;
    movePointer(*c, session, 0.1, 0.1);
    lingerAndEnd(session);

    auto seen = c->record.snapshot();
    EXPECT_EQ(seen.byeReason(), "desktop_changed");
    EXPECT_EQ(std::count_if(seen.signaling.begin(), seen.signaling.end(),
                            [](const auto& m) { return static_cast<bool>(m.template get<SignalingMessage::Bye>()); }),
              1);
    EXPECT_EQ(poster->posted, postedAtEnd);
    EXPECT_EQ(pointer(), (std::pair{2880, 540}));
}

}  // namespace
}  // namespace velto::host::sessiontest
