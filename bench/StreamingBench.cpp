// 1080p screen frames pushed through a host peer to a client peer on loopback, with the real
// engine: push-to-decoded latency, frames received, encode time, CPU time per second and the
// sent bitrate as a share of the encoder's target, for three kinds of content: a desktop with a
// moving window, a full-screen change every frame (video-like) and a scrolling page of text.
// Figures only; the project aims at a median of 8 ms or less at 1080p60 for every kind, a sent
// bitrate between 90 % and 110 % of the target on the full-screen change and at most 110 % on
// any, and a send queue that holds packets a few milliseconds at most.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/BenchMeasures.h"
#include "support/EngineLoop.h"
#include "VeltoTransport/Media/RemoteFrameSink.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

namespace {

namespace asio = boost::asio;
using namespace velto;
using namespace velto::transport;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr auto warmUp = std::chrono::seconds(2);
constexpr auto window = std::chrono::seconds(10);
// Frames are told apart by a marker of this many bits: black or white blocks along the top.
constexpr int markerBits = 5;
constexpr int poolSize = 1 << markerBits;
constexpr int markerBlock = 64;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using velto::bench::monotonicNs;

enum class Content { desktop, fullScreenChange, scrollingText };

const char* contentName(Content content) {
    switch (content) {
    case Content::desktop: return "desktop";
    case Content::fullScreenChange: return "full-screen change";
    case Content::scrollingText: return "scrolling text";
    }
    return "?";
}

std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// A page of text lines: glyph-sized dark boxes on white, `rows` tall.
std::vector<std::uint8_t> textPage(int rows) {
    std::vector<std::uint8_t> page(std::size_t(rows) * width, 235);
    for (int line = 0; line * 28 + 24 < rows; ++line) {
        int x = 40;
        std::uint32_t glyphState = std::uint32_t(line) * 7919U;
        while (x < width - 60) {
            const int glyph = 6 + int(hash(++glyphState) % 7);
            const bool space = hash(++glyphState) % 6 == 0;
            if (!space) {
                const int top = line * 28 + 6 + int(hash(++glyphState) % 4);
                for (int y = top; y < line * 28 + 22; ++y) std::memset(page.data() + std::size_t(y) * width + x, 30, std::size_t(glyph));
            }
            x += glyph + 2;
        }
    }
    return page;
}

// One frame of the given content; each index differs from the one before.
PixelBuffer makeFrame(Content content, int index, const std::vector<std::uint8_t>& page) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    auto* luma = frame.plane(0).data;
    const int stride = frame.plane(0).stride;
    switch (content) {
    case Content::desktop: {
        // A gradient and a window that moves from frame to frame.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) luma[y * stride + x] = static_cast<std::uint8_t>(40 + (x + y) / 24);
        }
        const int squareX = 200 + index * 40;
        for (int y = 400; y < 600; ++y) std::memset(luma + y * stride + squareX, 230, 200);
        break;
    }
    case Content::fullScreenChange: {
        // Moving waves with fine texture everywhere, as a playing video gives.
        std::vector<double> across(width), down(height);
        for (int x = 0; x < width; ++x) across[std::size_t(x)] = std::sin((x + 9.0 * index) / 41.0);
        for (int y = 0; y < height; ++y) down[std::size_t(y)] = std::cos((y - 6.0 * index) / 29.0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double wave = 70 * across[std::size_t(x)] * down[std::size_t(y)];
                const int grain = int(hash(std::uint32_t(index * width * height + y * width + x)) % 25) - 12;
                luma[y * stride + x] = static_cast<std::uint8_t>(std::clamp(int(128 + wave) + grain, 16, 235));
            }
        }
        break;
    }
    case Content::scrollingText: {
        const int offset = index * 12;  // 720 rows a second at 60 frames
        for (int y = 0; y < height; ++y) std::memcpy(luma + y * stride, page.data() + std::size_t(y + offset) * width, width);
        break;
    }
    }
    for (int bit = 0; bit < markerBits; ++bit) {
        const std::uint8_t value = (index >> bit) & 1 ? 235 : 16;
        for (int y = 0; y < markerBlock; ++y) {
            std::memset(frame.plane(0).data + y * frame.plane(0).stride + bit * markerBlock, value, markerBlock);
        }
    }
    for (int p : {1, 2}) {
        for (int y = 0; y < height / 2; ++y) {
            auto* row = frame.plane(p).data + y * frame.plane(p).stride;
            for (int x = 0; x < width / 2; ++x) {
                row[x] = content == Content::fullScreenChange ? static_cast<std::uint8_t>(128 + ((x + y + index * 3) % 40) - 20)
                                                              : std::uint8_t{128};
            }
        }
    }
    return frame;
}

using velto::bench::numberOf;
using velto::bench::outbound;
using velto::bench::videoEntry;

// The client's inbound video: frames decoded, their decode time and their time in the
// jitter buffer, all since the stream began.
struct Inbound {
    double framesDecoded = 0;
    double decodeTime = 0;
    double jitterBufferDelay = 0;
    double jitterBufferEmitted = 0;
};

Inbound inbound(const PeerStatisticsReport& report) {
    const auto* entry = videoEntry(report, "inbound-rtp");
    if (!entry) return {};
    return {numberOf(*entry, "framesDecoded"), numberOf(*entry, "totalDecodeTime"),
            numberOf(*entry, "jitterBufferDelay"), numberOf(*entry, "jitterBufferEmittedCount")};
}

int readMarker(const DecodedI420Frame& frame) { return velto::bench::readMarker(frame, markerBits, markerBlock); }

using velto::bench::threadCPU;

// Threads of the same name on both sides count as the host's.
using velto::bench::isClientThread;

using velto::bench::pump;

struct Figures {
    std::vector<double> latenciesMs;
    std::int64_t framesDecoded = 0;
};

using velto::bench::percentile;

// Arguments: the content kind and the frames per second pushed.
void BM_StreamingLatency(benchmark::State& state) {
    const auto content = Content(state.range(0));
    const int fps = int(state.range(1));
    state.SetLabel(contentName(content));
    const auto page = content == Content::scrollingText ? textPage(height + poolSize * 12) : std::vector<std::uint8_t>{};
    std::vector<PixelBuffer> pool;
    for (int i = 0; i < poolSize; ++i) pool.push_back(makeFrame(content, i, page));

    for (auto _ : state) {
        EngineLoop loop;
        const std::vector<DataChannelSpec> channels{{"control"}, {"input"}, {"files"}, {"clipboard"}};
        auto host = WebRTCPeer::make(loop.executor(), WebRTCPeer::Role::answerer, channels, ICEConfiguration{},
                                     ScreenBitrateCaps::lan);
        auto client = WebRTCPeer::make(loop.executor(), WebRTCPeer::Role::offerer, channels, ICEConfiguration{},
                                       ScreenBitrateCaps::lan);
        auto trackPromise = std::make_shared<std::promise<RemoteVideoTrack>>();
        auto trackFuture = trackPromise->get_future();
        asio::co_spawn(loop.executor(), pump(host, client, nullptr), asio::detached);
        asio::co_spawn(loop.executor(), pump(client, host, trackPromise), asio::detached);

        auto offer = loop.await(client->createOffer());
        auto answer = loop.await(host->acceptOffer(offer));
        loop.await(client->acceptAnswer(answer));
        loop.await(host->configureVideoQuality(ScreenVideoQualityPolicy(
            ScreenCaptureResolutionLimit::native(), fps, ScreenDegradationPreference::maintainResolution)));
        auto source = loop.await(host->makeVideoSource());
        if (trackFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            state.SkipWithError("no remote video track");
            break;
        }

        std::array<std::atomic<std::int64_t>, poolSize> pushedAt{};
        std::atomic<bool> measuring{false};
        std::mutex figuresLock;
        Figures figures;
        auto sink = RemoteFrameSink::attach(trackFuture.get(), [&](const DecodedI420Frame& frame) {
            const auto now = monotonicNs();
            if (!measuring || frame.width != width || frame.height != height) return;
            const auto pushed = pushedAt[std::size_t(readMarker(frame))].load();
            std::lock_guard guard(figuresLock);
            ++figures.framesDecoded;
            if (pushed > 0) figures.latenciesMs.push_back(double(now - pushed) / 1e6);
        });

        std::atomic<bool> pushing{true};
        std::thread pusher([&] {
            pthread_setname_np(pthread_self(), "velto-push");
            const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
            auto next = Clock::now();
            for (int i = 0; pushing; ++i) {
                const auto index = std::size_t(i % poolSize);
                const auto now = monotonicNs();
                pushedAt[index] = now;
                source->push(pool[index], now);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });

        std::this_thread::sleep_for(warmUp);
        const auto cpuBefore = threadCPU();
        velto::bench::SendingFigures sending;
        sending.before = outbound(loop.await(host->sampleStatistics()).value_or(PeerStatisticsReport{}));
        const auto receivedBefore = inbound(loop.await(client->sampleStatistics()).value_or(PeerStatisticsReport{}));
        const auto start = Clock::now();
        measuring = true;
        // The target moves with the bandwidth estimate: its mean over the window.
        while (Clock::now() - start < window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sending.sample(outbound(loop.await(host->sampleStatistics()).value_or(PeerStatisticsReport{})));
        }
        measuring = false;
        const double elapsed = secondsSince(start);
        const auto cpuAfter = threadCPU();
        const auto sentAfter = outbound(loop.await(host->sampleStatistics()).value_or(PeerStatisticsReport{}));
        const auto receivedAfter = inbound(loop.await(client->sampleStatistics()).value_or(PeerStatisticsReport{}));
        pushing = false;
        pusher.join();

        double hostCPU = 0, clientCPU = 0;
        for (const auto& [name, seconds] : cpuAfter) {
            const auto before = cpuBefore.find(name);
            const double used = seconds - (before == cpuBefore.end() ? 0 : before->second);
            (isClientThread(name) ? clientCPU : hostCPU) += used;
        }
        sink.reset();
        loop.await(client->close());
        loop.await(host->close());

        std::lock_guard guard(figuresLock);
        state.counters["latency_median_ms"] = percentile(figures.latenciesMs, 0.5);
        state.counters["latency_p90_ms"] = percentile(figures.latenciesMs, 0.9);
        state.counters["latency_p99_ms"] = percentile(figures.latenciesMs, 0.99);
        state.counters["latency_max_ms"] = percentile(figures.latenciesMs, 1.0);
        state.counters["fps_received"] = double(figures.framesDecoded) / elapsed;
        state.counters["host_cpu_s_per_s"] = hostCPU / elapsed;
        state.counters["client_cpu_s_per_s"] = clientCPU / elapsed;
        // Where the latency goes: encoding and the send queue on the host, the jitter buffer and
        // the decoder on the client; means over the window.
        sending.report(state.counters, sentAfter, elapsed);
        auto meanMs = [](double total, double count) { return count > 0 ? total * 1000 / count : 0; };
        state.counters["client_decode_ms_per_frame"] = meanMs(receivedAfter.decodeTime - receivedBefore.decodeTime,
                                                              receivedAfter.framesDecoded - receivedBefore.framesDecoded);
        state.counters["client_jitter_buffer_ms"] =
            meanMs(receivedAfter.jitterBufferDelay - receivedBefore.jitterBufferDelay,
                   receivedAfter.jitterBufferEmitted - receivedBefore.jitterBufferEmitted);
    }
}

BENCHMARK(BM_StreamingLatency)
    ->ArgNames({"content", "fps"})
    ->ArgsProduct({{int(Content::desktop), int(Content::fullScreenChange), int(Content::scrollingText)}, {30, 60}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
