/*
 * Checks the capture of one display from choosing its output size to its end. fittedOutputSize()
 * is tested alone with a table of sizes and policies. The other tests run a DisplayCapturer on a
 * fake screen: start() lists the displays and opens a stream, whose frames, stop codes and sound
 * reach the test through queues, and stop() ends it for good. The number of open streams is
 * followed throughout, as it shows whether anything was left running.
 */
#include "VeltoHost/Capture/DisplayCapturer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VeltoHost/SessionError.h"
#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace testing;

// Limits the pixel count and the longest side, at a rate of 30 frames per second that is not under
// test.
ScreenVideoQualityPolicy boundedPolicy(std::int64_t pixels, std::int64_t side) {
    return ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::bounded(pixels, side), 30,
                                    ScreenDegradationPreference::balanced);
}
const ScreenVideoQualityPolicy nativePolicy(ScreenCaptureResolutionLimit::native(), 60,
                                            ScreenDegradationPreference::balanced);

TEST(FittedOutputSizeTest, KeepsTheAspectWithinTheLimitsOrRefuses) {
    struct Case {
        std::int64_t width, height;
        ScreenVideoQualityPolicy policy;
        std::optional<CaptureSize> expected;
    };
    // A bounded size is even, keeps the proportions and never enlarges: 5120 x 2880 becomes 2730 x
    // 1536 = 4,193,280 of 4,194,304 pixels, while 2560 x 1600 already fits and stays. Portrait
    // input gives the same numbers swapped. The native limit keeps even an odd 1921 x 1081. An
    // empty expectation means refusal: 1 x 1 has no even size without enlarging, a width of 0 has
    // no proportions, and a budget of 3 pixels or a rate of 61 makes the policy itself unusable.
    const std::vector<Case> cases{
        {5120, 2880, boundedPolicy(4194304, 4096), CaptureSize{2730, 1536}},
        {3840, 2160, boundedPolicy(2097152, 2560), CaptureSize{1930, 1086}},
        {3840, 2160, boundedPolicy(1048576, 2048), CaptureSize{1362, 766}},
        {2160, 3840, boundedPolicy(2097152, 2560), CaptureSize{1086, 1930}},
        {2560, 1600, boundedPolicy(4194304, 4096), CaptureSize{2560, 1600}},
        {3840, 2160, nativePolicy, CaptureSize{3840, 2160}},
        {1921, 1081, nativePolicy, CaptureSize{1921, 1081}},
        {1, 1, boundedPolicy(4194304, 4096), std::nullopt},
        {0, 1080, nativePolicy, std::nullopt},
        {1920, 1080, boundedPolicy(3, 4096), std::nullopt},  // the policy itself is unusable
        {1920, 1080,
         ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), 61, ScreenDegradationPreference::balanced),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        if (c.expected) {
            EXPECT_EQ(fittedOutputSize(c.width, c.height, c.policy), *c.expected);
        } else {
            try {
                fittedOutputSize(c.width, c.height, c.policy);
                // Without this, a size returned where a refusal is expected would pass silently.
                ADD_FAILURE() << "fitted a size";
            } catch (const SessionError& e) {
                EXPECT_EQ(e.reason(), "video_quality");
            }
        }
    }
}

// Makes capturers on a fake screen that lists one main display with id 5, and counts the stops
// they report as unexpected.
class DisplayCapturerTest : public ::testing::Test {
protected:
    void SetUp() override { screen->setDisplays(std::vector<CaptureDisplay>{testDisplay(5, true, 0)}); }

    // The default id matches the listed display; another id asks for one that is not there. No
    // sound backend is given, so just the picture stream is counted.
    std::shared_ptr<DisplayCapturer> make(std::uint32_t id = 5) {
        return DisplayCapturer::make(loop.executor(), id, nativePolicy, DisplayCapturer::Platform{screen, nullptr},
                                     [this] { ++unexpectedStops; });
    }

    EngineLoop loop;
    std::shared_ptr<FakeScreenBackend> screen = std::make_shared<FakeScreenBackend>();
    // Atomic so that the test can read it whichever thread reports the stop.
    std::atomic<int> unexpectedStops = 0;
};

TEST_F(DisplayCapturerTest, StartsOnceStopsForGoodAndCountsItsStreams) {
    auto capturer = make();
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(0));
    loop.await(capturer->start());
    // A second start returns normally and opens no second stream.
    loop.await(capturer->start());
    EXPECT_EQ(screen->streamCount(), 1u);
    EXPECT_EQ(capturer->captured(), testDisplay(5, true, 0));
    EXPECT_EQ(capturer->outputSize(), (CaptureSize{1920, 1080}));
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(1));

    loop.await(capturer->stop());
    loop.await(capturer->stop());
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(0));
    // A start after stop() does not fail, but it has no effect either: the stream count below
    // stays at 1.
    loop.await(capturer->start());
    EXPECT_EQ(screen->streamCount(), 1u);

    auto failing = make();
    screen->failStops = true;
    loop.await(failing->start());
    loop.await(failing->stop());
    // After a failed stop the number of open streams is unknown, which is reported as no value and
    // not as 0 or 1.
    EXPECT_EQ(failing->openStreamCount(), std::nullopt);
}

TEST_F(DisplayCapturerTest, AMissingDisplayOrListFailsTheStart) {
    // The list can be read but has no display 6, which gives a different error from a list that
    // cannot be read.
    auto missing = make(6);
    EXPECT_THROW(loop.await(missing->start()), DisplayCapturerError);
    // No value stands for a list that could not be obtained, as opposed to an empty one.
    screen->setDisplays(std::nullopt);
    auto unlisted = make();
    try {
        loop.await(unlisted->start());
        FAIL() << "started without a display list";
    } catch (const CaptureStreamError& e) {
        EXPECT_EQ(e.code(), CaptureStopCode::monitorListUnavailable);
    }
}

TEST_F(DisplayCapturerTest, StopDuringTheDisplayListingLeavesNothingRunning) {
    auto capturer = make();
    // Must come before the start, so that the start is caught inside the listing.
    screen->holdListings();
    auto started = asio::co_spawn(loop.executor(), capturer->start(), asio::use_future);
    ASSERT_TRUE(screen->waitForHeldListing());
    // Requested while the start is still waiting for the list, so the start goes on with a stop
    // already pending.
    auto stopped = asio::co_spawn(loop.executor(), capturer->stop(), asio::use_future);
    screen->releaseListings();
    // A limited wait turns a deadlock between start and stop into a failed test.
    ASSERT_EQ(started.wait_for(deadline), std::future_status::ready);
    // A start overtaken by a stop ends without an error.
    EXPECT_NO_THROW(started.get());
    ASSERT_EQ(stopped.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(screen->streamCount(), 1u);
    // One stream was made, but it must not be left running, and no display is reported as
    // captured.
    EXPECT_FALSE(screen->lastStream()->isRunning());
    EXPECT_FALSE(capturer->captured().has_value());
}

TEST_F(DisplayCapturerTest, TheFirstPictureGoesOutWhateverItsStatusLaterOnlyWholeOnes) {
    auto capturer = make();
    loop.await(capturer->start());
    auto* stream = screen->lastStream();
    // It does not use up the exception for the first picture either.
    stream->emit(CaptureSample{});  // without a picture: skipped
    stream->emitFrame(false);
    stream->emitFrame(false);
    stream->emitFrame(true);
    // The first incomplete picture and the whole one. The second incomplete picture was dropped.
    EXPECT_EQ(capturer->frames().bufferedCount(), 2u);
    auto first = capturer->frames().tryNext();
    ASSERT_TRUE(first && first->imageBuffer);
    EXPECT_FALSE(first->complete);
    auto second = capturer->frames().tryNext();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->complete);
    loop.await(capturer->stop());
}

TEST_F(DisplayCapturerTest, AnUnexpectedStopIsReportedOnceAndNeverAfterStop) {
    auto capturer = make();
    loop.await(capturer->start());
    auto* stream = screen->lastStream();
    stream->stopWith(CaptureStopCode::displayGone);
    stream->stopWith(CaptureStopCode::fatal);
    EXPECT_EQ(unexpectedStops.load(), 1);
    // The first code is kept, and the later fatal one is neither counted nor queued.
    EXPECT_EQ(capturer->stopped().tryNext(), std::optional<std::int64_t>(CaptureStopCode::displayGone));
    // The queue has ended as well as being empty, so a reader does not wait for another code.
    EXPECT_TRUE(capturer->stopped().isDrained());

    auto other = make();
    loop.await(other->start());
    auto* otherStream = screen->lastStream();
    loop.await(other->stop());
    // The stream reports its stop after it was asked to stop, which is no longer unexpected: the
    // count stays at 1 from the first capturer.
    otherStream->stopWith(CaptureStopCode::displayGone);
    EXPECT_EQ(unexpectedStops.load(), 1);
    EXPECT_FALSE(other->stopped().tryNext().has_value());
}

// A sound stream that fails never ends the picture: the sound is asked for again, and only the
// new stream's sound passes.
TEST_F(DisplayCapturerTest, AFailedSoundStreamIsReplacedWhileThePictureGoesOn) {
    auto sound = std::make_shared<FakeAudioBackend>();
    auto capturer = DisplayCapturer::make(loop.executor(), 5, nativePolicy, DisplayCapturer::Platform{screen, sound},
                                          [this] { ++unexpectedStops; });
    loop.await(capturer->start());
    ASSERT_EQ(sound->records().size(), 1u);
    auto first = sound->records().front().output;
    auto early = soundBuffer();
    first->receive(early);
    // Polls, because the sound need not be in the queue as soon as the output has received it.
    ASSERT_TRUE(eventually([&] { return capturer->audio().bufferedCount() == 1; }));
    EXPECT_TRUE(capturer->acceptsAudio(*early));

    first->streamFailed(std::make_exception_ptr(std::runtime_error("sound server gone")));
    // Waits until the second stream has started, since a record can exist before that.
    ASSERT_TRUE(eventually([&] { return sound->records().size() == 2 && sound->records().back().started; }));
    EXPECT_TRUE(sound->records().front().stopped);
    // The buffer is still queued but belongs to the failed stream's revision, so a reader has to
    // ask acceptsAudio() for what it takes out.
    EXPECT_FALSE(capturer->acceptsAudio(*early));
    auto fresh = soundBuffer();
    sound->records().back().output->receive(fresh);
    first->receive(soundBuffer());
    EXPECT_TRUE(capturer->acceptsAudio(*fresh));
    // The early buffer, never taken out, and the fresh one. What the failed stream's output
    // received last was not added.
    EXPECT_EQ(capturer->audio().bufferedCount(), 2u);

    EXPECT_EQ(unexpectedStops.load(), 0);
    EXPECT_FALSE(capturer->stopped().tryNext().has_value());
    EXPECT_TRUE(screen->lastStream()->isRunning());
    // The picture stream and the new sound stream. The failed one was stopped and no longer
    // counts.
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(2));
    loop.await(capturer->stop());
    EXPECT_EQ(capturer->openStreamCount(), std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace velto::host
