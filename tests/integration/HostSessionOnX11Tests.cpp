// A whole host session with the real capture: the host's capture factory on an X server of the
// test's own, and a client that decodes what the session sends.
#include "HostSessionHarness.h"

#include <X11/Xlib.h>

#include <cstdlib>

#include "TwoColourScreen.h"
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "doubles/PrivateXServer.h"

namespace velto::host::sessiontest {
namespace {

class HostSessionOnX11Test : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        std::string whyNot;
        xserver = velto::testing::PrivateXServer::start(&whyNot);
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

    std::unique_ptr<velto::testing::PrivateXServer> xserver;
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

    ASSERT_TRUE(c->waitFor([](const auto& r) {
        return r.framesDecoded >= 1 && TwoColourScreen::shows(r.frameLumaGrid, true);
    })) << "luma grid of the newest frame: "
        << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);
    auto first = c->record.snapshot();
    EXPECT_EQ(first.frameSizes.back(), std::make_pair(screen->width(), screen->height()));

    // A still screen that changes is sent again: the colours swap on the client too.
    screen->paint(0xf0f0f0, 0x101010);
    EXPECT_TRUE(c->waitFor([](const auto& r) { return TwoColourScreen::shows(r.frameLumaGrid, false); }))
        << "luma grid of the newest frame: " << ::testing::PrintToString(c->record.snapshot().frameLumaGrid);

    // The client leaves; the session's teardown stops the capture with every stream closed.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
    auto captures = made.snapshot();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(loop.await(captures.front()->stoppedCaptureCount()), std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace velto::host::sessiontest
