// The screen's H.264 encoder alone, driven as the engine drives it at 1080p60 and the local
// network's 20 Mbit/s: wall time per frame (median, p99), CPU per frame of all its threads and
// the share of one core that makes at 60 frames a second, the bytes it sends against the
// target, and the picture quality as the receiver's decoder gives it back (luma PSNR, mean and
// worst frame). Its CPU figure is far less noisy on a busy machine than the pipeline's, so
// encoder settings are compared here first; the whole pipeline is CaptureToDecodedBench.
// Contents: full-screen video (a detailed picture panned across the whole screen, as in
// CaptureToDecodedBench) and a desktop (a scrolling text region and a moving picture on a still
// background).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

#include "VeltoTransport/Media/PixelBuffer.h"
#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Media/ScreenColour.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"
#include "VeltoTransport/Media/X264Encoder.h"

namespace {

using namespace velto::transport;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr int framesPerSecond = 60;
constexpr std::uint32_t targetBps = 20'000'000;  // the local network's cap
constexpr int frameCount = 360;
// Frames before this are left out of the figures: the rate control settles.
constexpr int settleFrames = 60;

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double figureAt(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// The content, one BGRA picture per frame index, converted as capture converts it.
class ScreenContent {
public:
    virtual ~ScreenContent() = default;
    virtual void draw(int index, PixelBuffer& bgra) = 0;
};

// Smooth colour fields with fine grain, twice the screen's width, panned 11 pixels a frame.
class VideoContent final : public ScreenContent {
public:
    VideoContent() : picture_(PixelBuffer::allocate(PixelBuffer::Format::bgra, 2 * screenWidth, screenHeight)) {
        std::uint32_t grain = 12345;
        for (int y = 0; y < screenHeight; ++y) {
            auto* row = picture_.plane(0).data + std::size_t(y) * std::size_t(picture_.plane(0).stride);
            for (int x = 0; x < 2 * screenWidth; ++x) {
                grain = grain * 1664525u + 1013904223u;
                const int noise = int(grain >> 28) - 8;
                auto channel = [&](double value) {
                    return std::uint8_t(std::clamp(int(128 + 100 * value) + noise, 0, 255));
                };
                row[4 * x + 2] = channel(std::sin(x / 97.0 + y / 151.0));
                row[4 * x + 1] = channel(std::sin(x / 131.0 - y / 71.0 + 1.0));
                row[4 * x + 0] = channel(std::cos((x + y) / 113.0));
                row[4 * x + 3] = 255;
            }
        }
    }
    void draw(int index, PixelBuffer& bgra) override {
        const int pan = (index * 11) % screenWidth;
        for (int y = 0; y < screenHeight; ++y) {
            std::memcpy(bgra.plane(0).data + std::size_t(y) * std::size_t(bgra.plane(0).stride),
                        picture_.plane(0).data + std::size_t(y) * std::size_t(picture_.plane(0).stride) +
                            std::size_t(pan) * 4,
                        std::size_t(screenWidth) * 4);
        }
    }

private:
    PixelBuffer picture_;
};

// A still background, a text region that scrolls a 16-pixel line a frame and a striped square
// that moves 7 pixels a frame.
class DesktopContent final : public ScreenContent {
public:
    void draw(int index, PixelBuffer& bgra) override {
        auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
            for (int y = std::max(0, y0); y < std::min(screenHeight, y0 + h); ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(bgra.plane(0).data +
                                                             std::size_t(y) * std::size_t(bgra.plane(0).stride));
                std::fill(row + std::max(0, x0), row + std::min(screenWidth, x0 + w), colour | 0xff000000u);
            }
        };
        fill(0, 0, screenWidth, screenHeight, 0x202830);
        fill(textX, textY, textW, textH, 0xf0f0f0);
        for (int line = 0; line < textH / 16; ++line) {
            const int number = index + line;  // each frame the lines move up by one
            std::uint32_t glyphs = std::uint32_t(number) * 2654435761u;
            for (int x = 4; x + 8 < textW; x += 8) {
                glyphs = glyphs * 1103515245u + 12345u;
                if ((glyphs >> 29) != 0) fill(textX + x, textY + line * 16 + 3, 6, 10, 0x101010);
            }
        }
        const int pictureX = screenWidth / 2 + (index * 7) % (screenWidth / 2 - pictureSize);
        for (int stripe = 0; stripe < pictureSize; stripe += 8) {
            fill(pictureX, pictureY + stripe, pictureSize, 8, 0x3060c0 + std::uint32_t((stripe * 9 + index * 5) % 255));
        }
    }
private:
    static constexpr int textX = screenWidth / 10, textY = screenHeight / 4, textW = screenWidth / 3,
                         textH = screenHeight / 2;
    static constexpr int pictureY = screenHeight / 3, pictureSize = screenHeight / 5;
};

class LastFrame final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& given) override { frame = given; }
    std::optional<webrtc::VideoFrame> frame;
};

class LastDecoded final : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
        picture = frame.video_frame_buffer()->ToI420();
        return WEBRTC_VIDEO_CODEC_OK;
    }
    rtc::scoped_refptr<webrtc::I420BufferInterface> picture;
};

class Collector final : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
        bytes += image.size();
        last = image;
        ++images;
        return Result(Result::OK);
    }
    std::size_t bytes = 0;
    int images = 0;
    webrtc::EncodedImage last;
};

double lumaPSNR(const PixelBuffer& source, const webrtc::I420BufferInterface& decoded) {
    double squared = 0;
    for (int y = 0; y < screenHeight; ++y) {
        const auto* a = source.plane(0).data + std::size_t(y) * std::size_t(source.plane(0).stride);
        const auto* b = decoded.DataY() + std::size_t(y) * std::size_t(decoded.StrideY());
        for (int x = 0; x < screenWidth; ++x) {
            const int d = int(a[x]) - int(b[x]);
            squared += d * d;
        }
    }
    const double mean = squared / (double(screenWidth) * screenHeight);
    return mean > 0 ? 10 * std::log10(255.0 * 255.0 / mean) : 99;
}

// Argument: the content, 0 full-screen video, 1 desktop.
void BM_ScreenEncoder(benchmark::State& state) {
    std::unique_ptr<ScreenContent> content;
    if (state.range(0) == 0) {
        content = std::make_unique<VideoContent>();
        state.SetLabel("full-screen video");
    } else {
        content = std::make_unique<DesktopContent>();
        state.SetLabel("desktop and scrolling text");
    }
    for (auto _ : state) {
        X264Encoder encoder(webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}));
        Collector collector;
        encoder.RegisterEncodeCompleteCallback(&collector);
        webrtc::VideoCodec codec;
        codec.codecType = webrtc::kVideoCodecH264;
        codec.width = screenWidth;
        codec.height = screenHeight;
        codec.startBitrate = targetBps / 1000;
        codec.maxBitrate = targetBps / 1000;
        codec.maxFramerate = framesPerSecond;
        codec.mode = webrtc::VideoCodecMode::kScreensharing;
        // The engine offers every processor it sees.
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        if (encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), cores,
                                                                      1200)) != WEBRTC_VIDEO_CODEC_OK) {
            state.SkipWithError("x264 did not open");
            break;
        }
        webrtc::VideoBitrateAllocation allocation;
        allocation.SetBitrate(0, 0, targetBps);
        encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, framesPerSecond));

        auto decoder = webrtc::H264Decoder::Create();
        LastDecoded decoded;
        webrtc::VideoDecoder::Settings decoderSettings;
        decoderSettings.set_codec_type(webrtc::kVideoCodecH264);
        decoderSettings.set_number_of_cores(1);
        decoder->Configure(decoderSettings);
        decoder->RegisterDecodeCompleteCallback(&decoded);

        // Frames reach the encoder as the screen source hands them on.
        std::int64_t nowNs = 0;
        auto source = rtc::make_ref_counted<ScreenCastSource>([&nowNs] { return nowNs; });
        auto video = makeScreenVideoSource(source);
        LastFrame sink;
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(*source).AddOrUpdateSink(&sink, rtc::VideoSinkWants());
        auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, screenWidth, screenHeight);
        std::vector<double> wallMs, psnr;
        double cpuSeconds = 0;
        std::size_t bytesBefore = 0;
        for (int i = 0; i < frameCount; ++i) {
            content->draw(i, bgra);
            auto yuv = PixelBuffer::allocate(PixelBuffer::Format::i420, screenWidth, screenHeight);
            convertBGRAToBT709(bgra, yuv);
            nowNs = 1'000'000'000 + std::int64_t(i) * 1'000'000'000 / framesPerSecond;
            video->push(yuv, nowNs);
            const auto frame = *sink.frame;
            if (i == settleFrames) bytesBefore = collector.bytes;
            const int imagesBefore = collector.images;
            const double cpuBefore = processCPUSeconds();
            const auto start = std::chrono::steady_clock::now();
            encoder.Encode(frame, nullptr);
            const auto end = std::chrono::steady_clock::now();
            const double cpuAfter = processCPUSeconds();
            if (collector.images == imagesBefore) continue;
            decoder->Decode(collector.last, false, 0);
            if (i < settleFrames) continue;
            wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            cpuSeconds += cpuAfter - cpuBefore;
            if (decoded.picture) psnr.push_back(lumaPSNR(yuv, *decoded.picture));
        }
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(*source).RemoveSink(&sink);
        const double measured = frameCount - settleFrames;
        state.counters["encode_ms_median"] = figureAt(wallMs, 0.5);
        state.counters["encode_ms_p99"] = figureAt(wallMs, 0.99);
        state.counters["encode_cpu_ms_per_frame"] = cpuSeconds * 1000 / measured;
        state.counters["encode_cores_at_60fps"] = cpuSeconds / measured * framesPerSecond;
        const double sentBps = double(collector.bytes - bytesBefore) * 8 / (measured / framesPerSecond);
        state.counters["sent_share_of_target"] = sentBps / targetBps;
        double psnrSum = 0;
        for (double p : psnr) psnrSum += p;
        state.counters["psnr_y_db_mean"] = psnr.empty() ? 0 : psnrSum / double(psnr.size());
        state.counters["psnr_y_db_worst"] = figureAt(psnr, 0);
        state.counters["frames_out"] = double(wallMs.size());
    }
}

BENCHMARK(BM_ScreenEncoder)->ArgName("content")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
