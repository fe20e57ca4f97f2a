// Frames pushed into the screen video source as the engine's source hands them on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Media/ScreenFrameTrace.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::transport {
namespace {

class FrameRecorder : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
    std::vector<webrtc::VideoFrame> frames;
};

class ScreenVideoSourceTest : public ::testing::Test {
protected:
    ScreenVideoSourceTest() { asSource().AddOrUpdateSink(&recorder, rtc::VideoSinkWants()); }
    ~ScreenVideoSourceTest() override { asSource().RemoveSink(&recorder); }
    rtc::VideoSourceInterface<webrtc::VideoFrame>& asSource() { return *source; }

    // The monotonic clock as the source reads it.
    std::int64_t nowNs = 10'000'000'000;
    rtc::scoped_refptr<ScreenCastSource> source = rtc::make_ref_counted<ScreenCastSource>([this] { return nowNs; });
    std::shared_ptr<ScreenVideoSource> video = makeScreenVideoSource(source);
    FrameRecorder recorder;
};

TEST_F(ScreenVideoSourceTest, PlanarFramesArriveUncopiedWithTheirTimestampAndNoRotation) {
    struct Case {
        PixelBuffer::Format format;
        webrtc::VideoFrameBuffer::Type type;
    };
    const Case cases[] = {
        {PixelBuffer::Format::i420, webrtc::VideoFrameBuffer::Type::kI420},
        {PixelBuffer::Format::nv12, webrtc::VideoFrameBuffer::Type::kNV12},
    };
    std::int64_t timeStampNs = 5'000'000'000;
    for (const auto& c : cases) {
        recorder.frames.clear();
        auto pixels = PixelBuffer::allocate(c.format, 64, 48);
        timeStampNs += 16'666'000;
        nowNs = timeStampNs + 3'000'000;  // capture hands the frame on 3 ms after it was taken
        video->push(pixels, timeStampNs);

        ASSERT_EQ(recorder.frames.size(), 1u);
        const auto& frame = recorder.frames[0];
        EXPECT_EQ(frame.width(), 64);
        EXPECT_EQ(frame.height(), 48);
        EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_0);
        EXPECT_EQ(frame.timestamp_us(), timeStampNs / 1000);
        ASSERT_TRUE(frame.color_space().has_value());
        EXPECT_EQ(frame.color_space()->matrix(), webrtc::ColorSpace::MatrixID::kBT709);
        EXPECT_EQ(frame.color_space()->range(), webrtc::ColorSpace::RangeID::kLimited);
        auto buffer = frame.video_frame_buffer();
        ASSERT_EQ(buffer->type(), c.type);
        const std::uint8_t* y = c.type == webrtc::VideoFrameBuffer::Type::kI420 ? buffer->GetI420()->DataY()
                                                                                 : buffer->GetNV12()->DataY();
        EXPECT_EQ(y, pixels.plane(0).data);
    }
}

TEST_F(ScreenVideoSourceTest, TheEngineKeepsThePixelsAliveAfterCaptureLetsGo) {
    std::weak_ptr<void> storage;
    {
        auto pixels = PixelBuffer::allocate(PixelBuffer::Format::nv12, 32, 32);
        storage = pixels.storage();
        video->push(pixels, 1'000'000);
    }
    EXPECT_FALSE(storage.expired());
    recorder.frames.clear();
    // The source keeps the newest frame to repeat it; a newer one lets it go.
    EXPECT_FALSE(storage.expired());
    video->push(PixelBuffer::allocate(PixelBuffer::Format::nv12, 32, 32), 2'000'000);
    recorder.frames.clear();
    EXPECT_TRUE(storage.expired());
}

TEST_F(ScreenVideoSourceTest, BGRAIsConvertedToBT709LimitedRangeI420) {
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::bgra, 16, 16);
    for (int i = 0; i < 16 * 16; ++i) {
        const std::uint8_t red[4] = {0, 0, 255, 255};  // B, G, R, A
        std::memcpy(pixels.plane(0).data + 4 * i, red, 4);
    }
    video->push(pixels, 2'000'000);
    ASSERT_EQ(recorder.frames.size(), 1u);
    auto i420 = recorder.frames[0].video_frame_buffer()->ToI420();
    // Studio-range BT.709 red: Y 63, U 102, V 240, as the stream's colour description says.
    EXPECT_NEAR(i420->DataY()[0], 63, 1);
    EXPECT_NEAR(i420->DataU()[0], 102, 1);
    EXPECT_NEAR(i420->DataV()[0], 240, 1);
    EXPECT_EQ(recorder.frames[0].color_space()->matrix(), webrtc::ColorSpace::MatrixID::kBT709);
}

TEST_F(ScreenVideoSourceTest, NV12ConvertsToI420WhenTheEngineAsks) {
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::nv12, 4, 4);
    std::memset(pixels.plane(0).data, 100, 16);
    for (int i = 0; i < 4; ++i) pixels.plane(1).data[i] = i % 2 == 0 ? 30 : 200;  // U, V interleaved
    video->push(pixels, 3'000'000);
    ASSERT_EQ(recorder.frames.size(), 1u);
    auto i420 = recorder.frames[0].video_frame_buffer()->ToI420();
    EXPECT_EQ(i420->DataY()[0], 100);
    EXPECT_EQ(i420->DataU()[0], 30);
    EXPECT_EQ(i420->DataV()[0], 200);
}

TEST_F(ScreenVideoSourceTest, BuffersWithoutReadablePlanesNeverReachTheEngine) {
    auto good = PixelBuffer::allocate(PixelBuffer::Format::i420, 8, 8);
    const PixelBuffer cases[] = {
        PixelBuffer(),
        PixelBuffer::wrap(PixelBuffer::Format::i420, 8, 8, {good.plane(0), good.plane(1), PixelBuffer::Plane{}},
                          good.storage()),
        PixelBuffer::wrap(PixelBuffer::Format::nv12, 8, 8, {PixelBuffer::Plane{good.plane(0).data, 4}, good.plane(1)},
                          good.storage()),
        PixelBuffer::wrap(PixelBuffer::Format::i420, 1, 8, {good.plane(0), good.plane(1), good.plane(2)},
                          good.storage()),
    };
    for (const auto& pixels : cases) video->push(pixels, 1);
    EXPECT_TRUE(recorder.frames.empty());
}

// The engine drops a frame whose stamp does not advance by a millisecond; a capture that starts
// over at zero must not lose its frames.
TEST_F(ScreenVideoSourceTest, ARestartedCaptureReachesTheEngineWithIncreasingStamps) {
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::i420, 16, 16);
    const std::int64_t given[] = {nowNs - 1'000'000, nowNs, 0, 16'000'000, 16'000'000, 32'000'000};
    for (auto stamp : given) {
        video->push(pixels, stamp);
        nowNs += 16'000'000;
    }
    ASSERT_EQ(recorder.frames.size(), std::size(given));
    for (std::size_t i = 1; i < recorder.frames.size(); ++i) {
        EXPECT_GE(recorder.frames[i].timestamp_us() - recorder.frames[i - 1].timestamp_us(), 1000) << "frame " << i;
    }
    EXPECT_LE(recorder.frames.back().timestamp_us(), nowNs / 1000);
}

// The engine drops what arrives before its encoder runs, and a still screen may push nothing more.
TEST_F(ScreenVideoSourceTest, TheNewestFrameIsRepeatedOnceCaptureFallsQuiet) {
    EXPECT_FALSE(source->repeatIfIdle());  // nothing pushed yet
    auto first = PixelBuffer::allocate(PixelBuffer::Format::i420, 16, 16);
    auto newest = PixelBuffer::allocate(PixelBuffer::Format::i420, 16, 16);
    video->push(first, nowNs);
    nowNs += 10'000'000;
    video->push(newest, nowNs);
    nowNs += 249'000'000;
    EXPECT_FALSE(source->repeatIfIdle());
    nowNs += 1'000'000;
    EXPECT_TRUE(source->repeatIfIdle());
    EXPECT_FALSE(source->repeatIfIdle());  // just repeated
    ASSERT_EQ(recorder.frames.size(), 3u);
    const auto& repeated = recorder.frames[2];
    EXPECT_EQ(repeated.video_frame_buffer()->GetI420()->DataY(), newest.plane(0).data);
    EXPECT_EQ(repeated.timestamp_us(), nowNs / 1000);
    EXPECT_EQ(repeated.color_space(), recorder.frames[1].color_space());
}

// Capture paces at the policy's rate on its own clock; the encoder's wish for that same rate
// must not cost a frame when that clock runs a little fast or catches up after a stall, while a
// degrading encoder that asks for fewer frames gets about what it asked for.
TEST_F(ScreenVideoSourceTest, TheEncodersFrameRateThinsFramesOnlyWhenItAsksForFewerThanCaptureGives) {
    struct Case {
        int wantedFps;
        std::int64_t captureIntervalNs;
        bool stalls;  // every 50th frame, capture stalls for three intervals and then catches up
        int minimumShown, maximumShown;  // of 300 pushed
    };
    const Case cases[] = {
        {30, 33'000'000, false, 300, 300},  // capture's clock 1 % fast
        {30, 33'333'333, false, 300, 300},  // exactly the wanted rate
        {30, 33'333'333, true, 300, 300},
        {60, 16'500'000, true, 300, 300},
        {15, 33'333'333, false, 150, 170},  // the encoder degrades to half
        {15, 33'333'333, true, 150, 170},
        {std::numeric_limits<int>::max(), 4'000'000, false, 300, 300},  // no wish
        {0, 33'333'333, false, 0, 0},       // the encoder wants nothing
    };
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::i420, 16, 16);
    for (const auto& c : cases) {
        rtc::VideoSinkWants wants;
        wants.max_framerate_fps = c.wantedFps;
        asSource().AddOrUpdateSink(&recorder, wants);
        recorder.frames.clear();
        const std::int64_t start = nowNs + 10'000'000'000;
        for (int i = 0; i < 300; ++i) {
            // Capture's stamps jitter by up to a fifth of an interval; it hands each frame on a
            // quarter of an interval after its slot.
            std::int64_t stamp = start + i * c.captureIntervalNs + (i % 3 - 1) * c.captureIntervalNs / 5;
            if (c.stalls && i % 50 >= 10 && i % 50 <= 12) {
                stamp = start + (i - i % 50 + 12) * c.captureIntervalNs + (i % 50 - 10) * 1'000'000;
            }
            nowNs = std::max(nowNs, stamp + c.captureIntervalNs / 4);
            video->push(pixels, stamp);
        }
        const int shown = static_cast<int>(recorder.frames.size());
        EXPECT_GE(shown, c.minimumShown) << "wanted " << c.wantedFps << " fps, stalls " << c.stalls;
        EXPECT_LE(shown, c.maximumShown) << "wanted " << c.wantedFps << " fps, stalls " << c.stalls;
    }
}

// A session's trace names each frame the engine got by the stamp it got it with; a frame the
// encoder's wish holds back is not among them.
TEST_F(ScreenVideoSourceTest, TheTraceNamesEachFrameHandedToTheEngine) {
    std::vector<std::int64_t> handedUs;
    ScreenFrameTrace::setListener([&](ScreenFrameTrace::Event event, std::int64_t stampUs) {
        if (event == ScreenFrameTrace::Event::handedToEngine) handedUs.push_back(stampUs);
    });
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::i420, 16, 16);
    video->push(pixels, nowNs - 5'000'000);
    video->push(pixels, nowNs - 5'000'000);  // moved a millisecond on
    rtc::VideoSinkWants none;
    none.max_framerate_fps = 0;
    asSource().AddOrUpdateSink(&recorder, none);
    video->push(pixels, nowNs);
    ScreenFrameTrace::setListener({});

    ASSERT_EQ(recorder.frames.size(), 2u);
    EXPECT_EQ(handedUs, (std::vector<std::int64_t>{recorder.frames[0].timestamp_us(), recorder.frames[1].timestamp_us()}));
    EXPECT_EQ(handedUs.front(), (nowNs - 5'000'000) / 1000);
}

// The engine's wish for fewer pixels still shrinks the frames.
TEST_F(ScreenVideoSourceTest, TheEncodersPixelLimitScalesFramesDown) {
    rtc::VideoSinkWants wants;
    wants.max_pixel_count = 640 * 360;
    asSource().AddOrUpdateSink(&recorder, wants);
    video->push(PixelBuffer::allocate(PixelBuffer::Format::i420, 1280, 720), nowNs);
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_LE(recorder.frames[0].width() * recorder.frames[0].height(), 640 * 360);
    EXPECT_EQ(recorder.frames[0].width() * 9, recorder.frames[0].height() * 16);
    webrtc::VideoTrackSourceInterface::Stats stats;
    ASSERT_TRUE(source->GetStats(&stats));
    EXPECT_EQ(stats.input_width, 1280);
    EXPECT_EQ(stats.input_height, 720);
}

}  // namespace
}  // namespace velto::transport
