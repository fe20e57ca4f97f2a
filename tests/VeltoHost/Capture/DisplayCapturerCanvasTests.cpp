// A display capturer as one display of a desktop canvas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoHost/Capture/CanvasGrabClock.h"
#include "VeltoHost/Capture/DisplayCapturer.h"
#include "VeltoHost/SessionError.h"
#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace testing;

// Differs on purpose from the share below in size and rate, so the values that reach the backend
// show which of the two was used.
const ScreenVideoQualityPolicy nativeCanvasPolicy(ScreenCaptureResolutionLimit::native(), 60,
                                            ScreenDegradationPreference::balanced);

// A display's part of the canvas: 960 x 540 at 30 frames per second. It also carries the bounds
// and pixel size the layout was built from, which the start compares with the display as it is
// then.
DesktopCaptureConfiguration shareOf(const CaptureDisplay& display, bool excludeHost) {
    return DesktopCaptureConfiguration{960, 540, 30, excludeHost, false, display.bounds, display.pixelWidth,
                                       display.pixelHeight};
}

// Makes capturers for display 7 as canvas members, without a sound backend, on a fake screen that
// lists just that display.
class CanvasMemberTest : public ::testing::Test {
protected:
    void SetUp() override { screen->setDisplays(std::vector<CaptureDisplay>{right}); }

    std::shared_ptr<DisplayCapturer> make(DesktopCaptureConfiguration configuration) {
        return DisplayCapturer::makeCanvasMember(loop.executor(), right.id, nativeCanvasPolicy,
                                                 DisplayCapturer::Platform{screen, nullptr}, configuration, {});
    }

    EngineLoop loop;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    const CaptureDisplay right = testDisplay(7, false, 1920);
};

TEST_F(CanvasMemberTest, DeliversItsShareOfTheCanvasNewestWholeFrameOnly) {
    auto share = shareOf(right, true);
    share.grabClock = std::make_shared<CanvasGrabClock>(2, std::chrono::milliseconds(33));
    share.grabClockDisplay = 1;
    auto capturer = make(share);
    // The share asks for the exclusion, but before the start no stream applies it, so the capturer
    // must not report it.
    EXPECT_FALSE(capturer->isHostApplicationExcluded());
    loop.await(capturer->start());
    ASSERT_EQ(screen->configurations().size(), 1u);
    EXPECT_EQ(screen->configurations()[0].width, 960);
    EXPECT_EQ(screen->configurations()[0].height, 540);
    // The rate comes from the share, not from the 60 of the policy.
    EXPECT_EQ(screen->configurations()[0].framesPerSecond, 30);
    // Compares pointers: the members have to use the same clock object, so a copy would not do.
    EXPECT_EQ(screen->configurations()[0].grabClock, share.grabClock) << "the canvas's one grab clock";
    EXPECT_EQ(screen->configurations()[0].grabClockDisplay, 1u);
    EXPECT_EQ(capturer->outputSize(), (CaptureSize{960, 540}));
    EXPECT_TRUE(capturer->isHostApplicationExcluded());

    auto* stream = screen->lastStream();
    stream->emitFrame(false);  // not whole, even as the first picture
    // A capturer outside a canvas lets its first picture through even if it is not whole; a canvas
    // member does not.
    EXPECT_EQ(capturer->frames().bufferedCount(), 0u);
    stream->emitFrame(true);
    stream->emitFrame(true);
    // Two whole frames arrived and one is kept, because a newer frame replaces the one still
    // waiting.
    EXPECT_EQ(capturer->frames().bufferedCount(), 1u);

    loop.await(capturer->stop());
    // The exclusion ends with the stream, so it is reported only between start and stop.
    EXPECT_FALSE(capturer->isHostApplicationExcluded());
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(0));

    // The same display without the exclusion, to show that the report follows the share and is not
    // simply true while running.
    auto showing = make(shareOf(right, false));
    loop.await(showing->start());
    EXPECT_FALSE(showing->isHostApplicationExcluded());
    loop.await(showing->stop());
}

TEST_F(CanvasMemberTest, ADisplayThatChangedSinceTheLayoutFailsTheStart) {
    struct Case {
        std::string name;
        CaptureDisplay now;
    };
    // Each case changes one property of the display, so position and pixel size are shown to be
    // checked separately.
    auto moved = right;
    moved.bounds.x = 1280;
    auto resized = right;
    resized.pixelWidth = 3840;
    const std::vector<Case> cases{{"moved", moved}, {"another mode", resized}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen->setDisplays(std::vector<CaptureDisplay>{c.now});
        // The share still describes the display as it was, while the backend now lists the changed
        // one.
        auto capturer = make(shareOf(right, false));
        try {
            loop.await(capturer->start());
            ADD_FAILURE() << "started";
        } catch (const SessionError& e) {
            EXPECT_EQ(e.reason(), "desktop_changed");
        }
        EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(0));
    }
    // Counted over both cases: the comparison comes before any stream is made, so nothing has to
    // be cleaned up.
    EXPECT_EQ(screen->streamCount(), 0u);
}

}  // namespace
}  // namespace velto::host
