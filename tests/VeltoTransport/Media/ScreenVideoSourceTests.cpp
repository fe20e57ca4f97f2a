// Frames pushed into the screen video source as the engine's source hands them on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::transport {
namespace {

class FrameRecorder : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
    std::vector<webrtc::VideoFrame> frames;
};

class ScreenVideoSourceTest : public testing::Test {
protected:
    ScreenVideoSourceTest() { asSource().AddOrUpdateSink(&recorder, rtc::VideoSinkWants()); }
    ~ScreenVideoSourceTest() override { asSource().RemoveSink(&recorder); }
    rtc::VideoSourceInterface<webrtc::VideoFrame>& asSource() { return *source; }

    rtc::scoped_refptr<ScreenCastSource> source = rtc::make_ref_counted<ScreenCastSource>();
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
        video->push(pixels, timeStampNs);

        ASSERT_EQ(recorder.frames.size(), 1u);
        const auto& frame = recorder.frames[0];
        EXPECT_EQ(frame.width(), 64);
        EXPECT_EQ(frame.height(), 48);
        EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_0);
        EXPECT_EQ(frame.timestamp_us(), timeStampNs / 1000);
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
    EXPECT_TRUE(storage.expired());
}

TEST_F(ScreenVideoSourceTest, BGRAIsConvertedToI420) {
    auto pixels = PixelBuffer::allocate(PixelBuffer::Format::bgra, 16, 16);
    for (int i = 0; i < 16 * 16; ++i) {
        const std::uint8_t red[4] = {0, 0, 255, 255};  // B, G, R, A
        std::memcpy(pixels.plane(0).data + 4 * i, red, 4);
    }
    video->push(pixels, 2'000'000);
    ASSERT_EQ(recorder.frames.size(), 1u);
    auto i420 = recorder.frames[0].video_frame_buffer()->ToI420();
    // Studio-range BT.601 red: Y 82, U 90, V 240.
    EXPECT_NEAR(i420->DataY()[0], 82, 2);
    EXPECT_NEAR(i420->DataU()[0], 90, 2);
    EXPECT_NEAR(i420->DataV()[0], 240, 2);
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

}  // namespace
}  // namespace velto::transport
