// The x264 encoder driven directly, as the stack's video send stream drives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

#include "VeltoTransport/Media/ScreenFrameTrace.h"
#include "VeltoTransport/Media/X264Encoder.h"

namespace velto::transport {
namespace {

struct Output {
    std::vector<std::uint8_t> bytes;
    bool key = false;
    std::uint32_t rtpTimestamp = 0;
    webrtc::VideoPlayoutDelay playoutDelay;
    webrtc::H264PacketizationMode packetizationMode{};
    webrtc::VideoContentType contentType{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int qp = -1;
};

class RecordingCallback : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
        Output out;
        out.bytes.assign(image.data(), image.data() + image.size());
        out.key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
        out.rtpTimestamp = image.Timestamp();
        out.playoutDelay = image.playout_delay_;
        out.packetizationMode = info->codecSpecific.H264.packetization_mode;
        out.contentType = image.content_type_;
        out.width = image._encodedWidth;
        out.height = image._encodedHeight;
        out.qp = image.qp_;
        outputs.push_back(std::move(out));
        return Result(Result::OK);
    }
    std::vector<Output> outputs;
};

// NAL unit types in Annex B order, with the bytes that follow each start code.
struct Nal {
    int type;
    std::vector<std::uint8_t> payload;
};

std::vector<Nal> nalUnits(const std::vector<std::uint8_t>& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
        while (end > starts[n] && stream[end - 1] == 0) --end;  // a four-byte start code's leading zero
        nals.push_back({stream[starts[n]] & 0x1f, {stream.begin() + starts[n], stream.begin() + end}});
    }
    return nals;
}

webrtc::VideoCodec codecSettings(int width, int height, webrtc::VideoCodecMode mode) {
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = static_cast<std::uint16_t>(width);
    codec.height = static_cast<std::uint16_t>(height);
    codec.startBitrate = 2000;
    codec.maxBitrate = 8000;
    codec.maxFramerate = 30;
    codec.mode = mode;
    return codec;
}

const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

// A frame of one colour, or of noise, which no rate control can make small.
rtc::scoped_refptr<webrtc::I420Buffer> i420Frame(int width, int height, bool noise, std::uint32_t pattern = 1) {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    if (noise) {
        std::mt19937 random(pattern);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = random() & 0xff;
        }
    }
    return buffer;
}

// Fine grain over mid grey: a rate that fits this content is spent in full.
rtc::scoped_refptr<webrtc::I420Buffer> grainFrame(int width, int height, std::uint32_t pattern) {
    auto buffer = i420Frame(width, height, false);
    std::mt19937 random(pattern);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = 112 + (random() & 0x1f);
    }
    return buffer;
}

webrtc::VideoFrame frameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::uint32_t rtpTimestamp) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(std::move(buffer))
        .set_timestamp_rtp(rtpTimestamp)
        .set_timestamp_us(std::int64_t(rtpTimestamp) * 100 / 9)  // the same instant in microseconds
        .set_rotation(webrtc::kVideoRotation_0)
        .build();
}

webrtc::VideoEncoder::RateControlParameters rate(std::uint32_t bps, double fps) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bps);
    return webrtc::VideoEncoder::RateControlParameters(allocation, fps);
}

class X264EncoderTest : public ::testing::Test {
protected:
    void start(int width, int height, const char* packetizationMode = "1",
               webrtc::VideoCodecMode mode = webrtc::VideoCodecMode::kScreensharing,
               const webrtc::VideoEncoder::Settings& with = settings) {
        encoder = std::make_unique<X264Encoder>(webrtc::SdpVideoFormat(
            "H264", {{"profile-level-id", "42e034"}, {"packetization-mode", packetizationMode}}));
        encoder->RegisterEncodeCompleteCallback(&callback);
        auto codec = codecSettings(width, height, mode);
        ASSERT_EQ(encoder->InitEncode(&codec, with), WEBRTC_VIDEO_CODEC_OK);
    }

    int encode(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, bool requestKey = false) {
        std::vector<webrtc::VideoFrameType> types{requestKey ? webrtc::VideoFrameType::kVideoFrameKey
                                                             : webrtc::VideoFrameType::kVideoFrameDelta};
        rtpTimestamp += 3000;
        return encoder->Encode(frameOf(std::move(buffer), rtpTimestamp), &types);
    }

    RecordingCallback callback;
    std::unique_ptr<X264Encoder> encoder;
    std::uint32_t rtpTimestamp = 90000;
};

TEST_F(X264EncoderTest, NamesItselfX264ToTheStatistics) {
    X264Encoder encoder(webrtc::SdpVideoFormat("H264"));
    auto info = encoder.GetEncoderInfo();
    EXPECT_EQ(info.implementation_name, "x264");
    EXPECT_FALSE(info.is_hardware_accelerated);
}

TEST_F(X264EncoderTest, FirstFrameIsAnIDRWithConstrainedBaselineLevel52Headers) {
    start(640, 360);
    ASSERT_EQ(encode(i420Frame(640, 360, false)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(callback.outputs.size(), 1u);
    const auto& out = callback.outputs[0];
    EXPECT_TRUE(out.key);
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 360u);
    EXPECT_EQ(out.rtpTimestamp, rtpTimestamp);
    EXPECT_GE(out.qp, 0);

    auto nals = nalUnits(out.bytes);
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0].type, 7);  // SPS, PPS, then the IDR slices (x264 may put an SEI between)
    EXPECT_EQ(nals[1].type, 8);
    EXPECT_EQ(nals.back().type, 5);
    const auto& sps = nals[0].payload;
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[1], 66);          // profile_idc: baseline
    EXPECT_TRUE(sps[2] & 0x40);     // constraint_set1: constrained baseline
    EXPECT_EQ(sps[3], 52);          // level_idc
}

TEST_F(X264EncoderTest, ImagesCarryZeroPlayoutDelayAndTheNegotiatedMode) {
    struct Case {
        const char* packetizationMode;
        webrtc::H264PacketizationMode expected;
        webrtc::VideoCodecMode codecMode;
        webrtc::VideoContentType content;
    };
    const Case cases[] = {
        {"1", webrtc::H264PacketizationMode::NonInterleaved, webrtc::VideoCodecMode::kScreensharing,
         webrtc::VideoContentType::SCREENSHARE},
        {"0", webrtc::H264PacketizationMode::SingleNalUnit, webrtc::VideoCodecMode::kRealtimeVideo,
         webrtc::VideoContentType::UNSPECIFIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packetizationMode);
        callback.outputs.clear();
        start(320, 240, c.packetizationMode, c.codecMode);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(i420Frame(320, 240, true, i)), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(callback.outputs.size(), 3u);
        for (const auto& out : callback.outputs) {
            EXPECT_EQ(out.playoutDelay, webrtc::VideoPlayoutDelay(0, 0));
            EXPECT_EQ(out.packetizationMode, c.expected);
            EXPECT_EQ(out.contentType, c.content);
            if (c.expected == webrtc::H264PacketizationMode::SingleNalUnit) {
                for (const auto& nal : nalUnits(out.bytes)) EXPECT_LE(nal.payload.size(), 1200u);
            }
        }
    }
}

TEST_F(X264EncoderTest, DeltaFramesUntilAKeyFrameIsRequestedThenIDRWithHeaders) {
    start(320, 240);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(i420Frame(320, 240, true, i)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(i420Frame(320, 240, true, 9), true), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(callback.outputs.size(), 4u);
    EXPECT_TRUE(callback.outputs[0].key);
    EXPECT_FALSE(callback.outputs[1].key);
    EXPECT_FALSE(callback.outputs[2].key);
    EXPECT_TRUE(callback.outputs[3].key);
    for (int i : {1, 2}) {
        for (const auto& nal : nalUnits(callback.outputs[i].bytes)) EXPECT_EQ(nal.type, 1);
    }
    EXPECT_EQ(nalUnits(callback.outputs[3].bytes).front().type, 7);  // headers repeated on the IDR
}

TEST_F(X264EncoderTest, VBVKeepsANoiseFrameNearFiftyMillisecondsOfTheRate) {
    start(1280, 720);
    const std::uint32_t bps = 2'000'000;
    encoder->SetRates(rate(bps, 30));
    ASSERT_EQ(encode(i420Frame(1280, 720, false)), WEBRTC_VIDEO_CODEC_OK);
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(encode(i420Frame(1280, 720, true, i)), WEBRTC_VIDEO_CODEC_OK);
    const std::size_t vbvBytes = bps / 8 * X264Encoder::vbvBufferMs / 1000;
    for (std::size_t i = 1; i < callback.outputs.size(); ++i) {
        // Uncapped, a 720p noise frame is several hundred kilobytes.
        EXPECT_LE(callback.outputs[i].bytes.size(), 2 * vbvBytes) << "frame " << i;
    }
}

TEST_F(X264EncoderTest, LowerRateGivesSmallerFramesAndZeroRatePauses) {
    start(640, 360);
    encoder->SetRates(rate(4'000'000, 30));
    for (std::uint32_t i = 0; i < 4; ++i) encode(i420Frame(640, 360, true, i));
    const auto highRateBytes = callback.outputs.back().bytes.size();
    encoder->SetRates(rate(300'000, 30));
    for (std::uint32_t i = 4; i < 8; ++i) encode(i420Frame(640, 360, true, i));
    EXPECT_LT(callback.outputs.back().bytes.size(), highRateBytes / 2);

    const auto before = callback.outputs.size();
    encoder->SetRates(rate(0, 30));
    EXPECT_EQ(encode(i420Frame(640, 360, true)), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(callback.outputs.size(), before);
}

// What tells the encoder's own losses from the engine's in a session: each frame given and each
// image made is reported by the frame's stamp, and a paused encoder's frame only as given.
TEST_F(X264EncoderTest, ReportsEachFrameGivenAndEachImageMade) {
    using Event = ScreenFrameTrace::Event;
    std::vector<std::pair<Event, std::int64_t>> trace;
    ScreenFrameTrace::setListener([&](Event event, std::int64_t stampUs) { trace.emplace_back(event, stampUs); });
    start(320, 240);
    encode(i420Frame(320, 240, false));  // before any rate: the start rate holds
    const auto firstUs = std::int64_t(rtpTimestamp) * 100 / 9;
    encoder->SetRates(rate(0, 30));
    encode(i420Frame(320, 240, false));
    const auto pausedUs = std::int64_t(rtpTimestamp) * 100 / 9;
    encoder->SetRates(rate(500'000, 30));
    encode(i420Frame(320, 240, false));
    const auto resumedUs = std::int64_t(rtpTimestamp) * 100 / 9;
    ScreenFrameTrace::setListener({});

    const std::vector<std::pair<Event, std::int64_t>> expected{
        {Event::encoderInput, firstUs},  {Event::encoderOutput, firstUs}, {Event::encoderInput, pausedUs},
        {Event::encoderRate, 0},         {Event::encoderInput, resumedUs}, {Event::encoderOutput, resumedUs},
    };
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(callback.outputs.size(), 2u);
}

// A screen that changes now and then: frames arrive slower than the frame rate the encoder was
// opened with, and each must still get its interval's share of the rate.
TEST_F(X264EncoderTest, TheRateHoldsWhenFramesArriveSlowerThanTheFrameRate) {
    const std::uint32_t bps = 1'500'000;
    // The share of the rate sent over the second half of 40 frames, once the arrival rate is known.
    auto sentShare = [&](double intervalMs) {
        callback.outputs.clear();
        // Opened for 30 frames a second, on one thread so that the rate control is repeatable.
        start(640, 360, "1", webrtc::VideoCodecMode::kScreensharing,
              webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
        encoder->SetRates(rate(bps, 30));
        const int frames = 40;
        for (int i = 0; i < frames; ++i) {
            const auto stampUs = std::int64_t(i * intervalMs * 1000);
            EXPECT_EQ(encoder->Encode(webrtc::VideoFrame::Builder()
                                          .set_video_frame_buffer(grainFrame(640, 360, std::uint32_t(i)))
                                          .set_timestamp_rtp(std::uint32_t(stampUs * 9 / 100))
                                          .set_timestamp_us(stampUs)
                                          .build(),
                                      nullptr),
                      WEBRTC_VIDEO_CODEC_OK);
        }
        std::size_t bytes = 0;
        for (std::size_t i = frames / 2; i < callback.outputs.size(); ++i) bytes += callback.outputs[i].bytes.size();
        return double(bytes) * 8 / (frames / 2 * intervalMs / 1000) / bps;
    };
    // At the frame rate the VBV spans several frames, and the rate control uses the target (with
    // a quantiser floor x264's rate control keeps a little more in hand: 88 % here).
    const double atFrameRate = sentShare(1000.0 / 30);
    EXPECT_GE(atFrameRate, 0.85);
    EXPECT_LE(atFrameRate, 1.2);
    // Three times slower: nearly the same share (a fixed frame rate would give a third of it);
    // the VBV then spans a single frame, which costs the rate control a little.
    EXPECT_GE(sentShare(100), 0.85 * atFrameRate);
    // Below 10 frames a second a frame gets at most 100 ms of the rate.
    EXPECT_GE(sentShare(250), 0.85 * atFrameRate * 100 / 250);
}

// A moving picture with rate to spare: the rate control stops at the finest quantiser instead
// of spending the whole rate on detail nobody sees, and the first picture keeps to it too.
TEST_F(X264EncoderTest, WithRateToSpareAMovingPictureIsCodedNoFinerThanTheFinestQuantiser) {
    const int width = 640, height = 360;
    const std::uint32_t bps = 8'000'000;
    start(width, height);
    encoder->SetRates(rate(bps, 30));
    const int frames = 30;
    for (int i = 0; i < frames; ++i) {
        // Smooth shading with a little grain, panned four pixels a frame.
        auto buffer = i420Frame(width, height, false);
        std::mt19937 grain(7);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int shade = 40 + (x + 4 * i) % 160 + y / 8 + int(grain() & 0x3);
                buffer->MutableDataY()[y * buffer->StrideY() + x] = std::uint8_t(shade);
            }
        }
        ASSERT_EQ(encode(buffer), WEBRTC_VIDEO_CODEC_OK);
    }
    ASSERT_EQ(callback.outputs.size(), std::size_t(frames));
    std::size_t bytes = 0;
    for (const auto& output : callback.outputs) {
        EXPECT_GE(output.qp, X264Encoder::finestQp);
        bytes += output.bytes.size();
    }
    EXPECT_LT(double(bytes) * 8 / (frames / 30.0), 0.5 * bps);
}

TEST_F(X264EncoderTest, TakesNV12AndReopensOnASizeChange) {
    start(320, 240);
    auto nv12 = webrtc::NV12Buffer::Create(320, 240);
    std::fill_n(nv12->MutableDataY(), nv12->StrideY() * 240, 0x80);
    std::fill_n(nv12->MutableDataUV(), nv12->StrideUV() * 120, 0x80);
    ASSERT_EQ(encode(nv12), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encode(i420Frame(642, 362, false)), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(callback.outputs.size(), 2u);
    EXPECT_EQ(callback.outputs[0].width, 320u);
    EXPECT_EQ(callback.outputs[1].width, 642u);
    EXPECT_TRUE(callback.outputs[1].key);
}

TEST_F(X264EncoderTest, RefusesSettingsItCannotEncode) {
    X264Encoder encoder(webrtc::SdpVideoFormat("H264"));
    EXPECT_EQ(encoder.InitEncode(nullptr, settings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    auto vp8 = codecSettings(320, 240, webrtc::VideoCodecMode::kRealtimeVideo);
    vp8.codecType = webrtc::kVideoCodecVP8;
    EXPECT_EQ(encoder.InitEncode(&vp8, settings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder.Encode(frameOf(i420Frame(320, 240, false), 1), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

}  // namespace
}  // namespace velto::transport
