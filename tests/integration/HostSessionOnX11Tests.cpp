// A whole host session with the real capture: the host's capture factory on an X server of the
// test's own, and a client that decodes what the session sends.
#include "HostSessionHarness.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "doubles/PrivateXServer.h"

namespace velto::host::sessiontest {
namespace {

// Two windows side by side fill the screen with two flat colours; the pointer waits in the
// bottom right corner, away from the points the client looks at.
class TwoColourScreen {
public:
    static std::unique_ptr<TwoColourScreen> open() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return nullptr;
        return std::unique_ptr<TwoColourScreen>(new TwoColourScreen(display));
    }
    ~TwoColourScreen() { XCloseDisplay(display_); }

    int width() const { return width_; }
    int height() const { return height_; }

    void paint(unsigned long left, unsigned long right) {
        XSetWindowBackground(display_, left_, left);
        XSetWindowBackground(display_, right_, right);
        XClearWindow(display_, left_);
        XClearWindow(display_, right_);
        XSync(display_, False);
    }

private:
    explicit TwoColourScreen(Display* display) : display_(display) {
        int screen = DefaultScreen(display_);
        Window root = RootWindow(display_, screen);
        width_ = DisplayWidth(display_, screen);
        height_ = DisplayHeight(display_, screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        auto make = [&](int x) {
            Window w = XCreateWindow(display_, root, x, 0, static_cast<unsigned>(width_ / 2),
                                     static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &attributes);
            XMapRaised(display_, w);
            return w;
        };
        left_ = make(0);
        right_ = make(width_ / 2);
        XWarpPointer(display_, None, root, 0, 0, 0, 0, width_ - 2, height_ - 2);
        XSync(display_, False);
    }

    Display* display_;
    Window left_ = 0;
    Window right_ = 0;
    int width_ = 0;
    int height_ = 0;
};

class HostSessionOnX11Test : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        std::string whyNot;
        xserver = testing::PrivateXServer::start(&whyNot);
        if (!xserver) GTEST_SKIP() << "no X server of the test's own: " << whyNot;
        if (const char* display = std::getenv("DISPLAY")) previousDisplay = display;
        setenv("DISPLAY", xserver->display().c_str(), 1);
        screen = TwoColourScreen::open();
        ASSERT_NE(screen, nullptr);
    }

    void TearDown() override {
        HostFixture::TearDown();
        screen.reset();
        if (previousDisplay) setenv("DISPLAY", previousDisplay->c_str(), 1);
        else unsetenv("DISPLAY");
    }

    // The host's capture on that server, as the host service makes it; only the state probe
    // answers for a desktop that is unlocked and awake.
    // Each capture it makes is kept for the test.
    CaptureFactory captureFactory() {
        auto system = x11CaptureSystem();
        system.probe = SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
        auto factory = makeCaptureFactory(loop.executor(), std::move(system));
        return [this, factory]() {
            auto capture = factory();
            made.update([&](auto& all) { all.push_back(capture); });
            return capture;
        };
    }

    // Left half dark and right half bright (or the other way round) in the newest frame.
    static bool shows(const TestClient::Record& r, bool darkLeft) {
        if (r.frameLumaGrid.size() != 16) return false;
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 4; ++column) {
                bool left = column < 2;
                bool dark = r.frameLumaGrid[static_cast<std::size_t>(row * 4 + column)] < 60;
                bool bright = r.frameLumaGrid[static_cast<std::size_t>(row * 4 + column)] > 190;
                if (left == darkLeft ? !dark : !bright) return false;
            }
        }
        return true;
    }

    std::unique_ptr<testing::PrivateXServer> xserver;
    std::unique_ptr<TwoColourScreen> screen;
    std::optional<std::string> previousDisplay;
    Watched<std::vector<std::shared_ptr<ScreenCaptureSession>>> made;
};

TEST_F(HostSessionOnX11Test, AStreamingSessionDeliversTheActualScreenAndFollowsItsChanges) {
    screen->paint(0x101010, 0xf0f0f0);
    auto session = open([this](HostSessionCoordinator::Configuration& c) { c.captureFactory = captureFactory(); });
    auto c = client(session);
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
    c->typeCode(*c->record.snapshot().codeEntry);
    approve(session, AuthorizationTier::full);

    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 1 && shows(r, true); }))
        << "luma grid of the newest frame: "
        << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);
    auto first = c->record.snapshot();
    EXPECT_EQ(first.frameSizes.back(), std::make_pair(screen->width(), screen->height()));

    // A still screen that changes is sent again: the colours swap on the client too.
    screen->paint(0xf0f0f0, 0x101010);
    EXPECT_TRUE(c->waitFor([](const auto& r) { return shows(r, false); }))
        << "luma grid of the newest frame: "
        << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);

    // The client leaves; the session's teardown stops the capture with every stream closed.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
    auto captures = made.snapshot();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(loop.await(captures.front()->stoppedCaptureCount()), std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace velto::host::sessiontest
