// The canvas that a single-display capture makes for a canvas client.
#include <gtest/gtest.h>

#include "VeltoHost/Capture/CaptureSupervisor.h"
#include "VeltoHost/Capture/DesktopCanvasCaptureSession.h"
#include "VeltoHost/SessionError.h"
#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace testing;

// Accepts relays without keeping them, so no display change reaches the supervisor in these tests.
class NoChangesRegistrar final : public DisplayReconfigurationRegistrar {
public:
    int registerRelay(const std::shared_ptr<ReconfigurationRelay>&) override { return 0; }
    int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>&) override { return 0; }
};

class SupervisorCanvasTest : public ::testing::Test {
protected:
    std::shared_ptr<CaptureSupervisor> make() {
        // Display 2 is listed ahead of the main display 1, so the layout test can tell the
        // canvas's own order from the order of this list.
        screen->setDisplays(std::vector<CaptureDisplay>{testDisplay(2, false, 1920), testDisplay(1, true, 0)});
        CaptureSupervisor::Dependencies d;
        d.registrar = std::make_shared<NoChangesRegistrar>();
        d.displayProvider = CaptureSupervisor::shareableDisplays(screen);
        d.probe = SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
        d.platform.screen = screen;
        return CaptureSupervisor::make(loop.executor(), std::move(d));
    }

    EngineLoop loop;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    const UUID session = UUID::random();
};

TEST_F(SupervisorCanvasTest, MakesANewUnstartedCanvasOfTheCurrentDisplaysEachTime) {
    auto supervisor = make();
    // Needed before a canvas can be made: the policy a supervisor starts with is refused, as the
    // next test shows.
    loop.await(supervisor->setQualityPolicy(ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::bounded(4194304, 4096),
                                                                     30, ScreenDegradationPreference::balanced)));
    auto first = loop.await(supervisor->makeDesktopCanvasSession(session));
    auto second = loop.await(supervisor->makeDesktopCanvasSession(session));
    ASSERT_TRUE(first && second);
    // Compares the pointers: a second request gives a new object, even for the same session.
    EXPECT_NE(first, second);
    auto layout = loop.await(first->desktopLayout());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->sessionID, session);
    // Two displays 1920 wide, side by side, make 3840. That is below the policy's 4096, and 3840 x
    // 1080 = 4147200 is below its 4194304, so the width is not reduced.
    EXPECT_EQ(layout->frameWidth, 3840);
    ASSERT_EQ(layout->displays.size(), 2u);
    EXPECT_EQ(layout->displays[0].displayID, 1u);
    EXPECT_EQ(screen->streamCount(), 0u) << "nothing is captured before the canvas starts";
    // A canvas asked for another canvas answers with null instead of throwing.
    EXPECT_EQ(loop.await(first->makeDesktopCanvasSession(session)), nullptr);
}

TEST_F(SupervisorCanvasTest, APolicyACanvasCannotUseIsRefusedWhenTheCanvasIsMade) {
    auto supervisor = make();  // native resolution at 60 frames per second
    try {
        // The refusal has to come from making the canvas, before any start; await passes the
        // coroutine's exception on to this thread.
        loop.await(supervisor->makeDesktopCanvasSession(session));
        ADD_FAILURE() << "made a canvas";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.reason(), "video_quality");
    }
}

}  // namespace
}  // namespace velto::host
