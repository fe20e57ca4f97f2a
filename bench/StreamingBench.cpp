// 1080p screen frames pushed through a host peer to a client peer on loopback, with the real
// engine: push-to-decoded latency, frames received, encode time and CPU time per second.
// Figures only; the project aims at a median of 8 ms or less at 60 frames on one core or less.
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

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A screen-like picture: a gradient, a square that moves from frame to frame, and the marker.
PixelBuffer makeFrame(int index) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = frame.plane(0).data + y * frame.plane(0).stride;
        for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(40 + (x + y) / 24);
    }
    const int squareX = 200 + index * 40;
    for (int y = 400; y < 600; ++y) std::memset(frame.plane(0).data + y * frame.plane(0).stride + squareX, 230, 200);
    for (int bit = 0; bit < markerBits; ++bit) {
        const std::uint8_t value = (index >> bit) & 1 ? 235 : 16;
        for (int y = 0; y < markerBlock; ++y) {
            std::memset(frame.plane(0).data + y * frame.plane(0).stride + bit * markerBlock, value, markerBlock);
        }
    }
    for (int p : {1, 2}) std::memset(frame.plane(p).data, 128, std::size_t(frame.plane(p).stride) * (height / 2));
    return frame;
}

int readMarker(const DecodedI420Frame& frame) {
    int marker = 0;
    for (int bit = 0; bit < markerBits; ++bit) {
        const int x = bit * markerBlock + markerBlock / 2;
        if (frame.dataY[(markerBlock / 2) * frame.strideY + x] > 128) marker |= 1 << bit;
    }
    return marker;
}

// CPU time of every thread of this process, by thread name, in seconds.
std::map<std::string, double> threadCPU() {
    std::map<std::string, double> byName;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::ifstream statFile(task.path() / "stat");
        std::string name, stat;
        std::getline(commFile, name);
        std::getline(statFile, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        if (values.size() < 13) continue;
        byName[name] += (std::stod(values[11]) + std::stod(values[12])) / tick;  // utime, stime
    }
    return byName;
}

// Threads only the client side runs; every other thread is counted for the host, so the host
// figure is an upper bound (threads of the same name on both sides count as the host's).
bool isClientThread(const std::string& name) {
    return name.starts_with("velto-offer") || name.starts_with("DecodingQueue") ||
           name.starts_with("IncomingVideoSt") || name.starts_with("velto-playout");
}

// Forwards local candidates to the other side and hands the remote video track over.
asio::awaitable<void> pump(std::shared_ptr<WebRTCPeer> peer, std::weak_ptr<WebRTCPeer> other,
                           std::shared_ptr<std::promise<RemoteVideoTrack>> track) {
    for (;;) {
        auto event = co_await peer->events().next();
        if (!event) co_return;
        if (auto candidate = event->as<WebRTCPeerEvent::LocalCandidate>()) {
            if (auto target = other.lock()) {
                try {
                    co_await target->add(candidate->candidate);
                } catch (const std::exception&) {
                }
            }
        } else if (auto remote = event->as<WebRTCPeerEvent::RemoteVideoTrack>(); remote && track) {
            track->set_value(remote->track);
            track.reset();
        }
    }
}

struct Figures {
    std::vector<double> latenciesMs;
    std::int64_t framesDecoded = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Argument: frames per second pushed.
void BM_StreamingLatency(benchmark::State& state) {
    const int fps = int(state.range(0));
    std::vector<PixelBuffer> pool;
    for (int i = 0; i < poolSize; ++i) pool.push_back(makeFrame(i));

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
        const auto start = Clock::now();
        measuring = true;
        std::this_thread::sleep_for(window);
        measuring = false;
        const double elapsed = secondsSince(start);
        const auto cpuAfter = threadCPU();
        pushing = false;
        pusher.join();

        double hostCPU = 0, clientCPU = 0;
        for (const auto& [name, seconds] : cpuAfter) {
            const auto before = cpuBefore.find(name);
            const double used = seconds - (before == cpuBefore.end() ? 0 : before->second);
            (isClientThread(name) ? clientCPU : hostCPU) += used;
        }
        auto metrics = loop.await(host->sampleSupportMetrics());
        sink.reset();
        loop.await(client->close());
        loop.await(host->close());

        std::lock_guard guard(figuresLock);
        state.counters["latency_median_ms"] = percentile(figures.latenciesMs, 0.5);
        state.counters["latency_p90_ms"] = percentile(figures.latenciesMs, 0.9);
        state.counters["latency_p99_ms"] = percentile(figures.latenciesMs, 0.99);
        state.counters["fps_received"] = double(figures.framesDecoded) / elapsed;
        state.counters["encode_ms_per_frame"] = metrics && metrics->encodeMilliseconds ? *metrics->encodeMilliseconds : 0;
        state.counters["host_cpu_s_per_s"] = hostCPU / elapsed;
        state.counters["client_cpu_s_per_s"] = clientCPU / elapsed;
    }
}

BENCHMARK(BM_StreamingLatency)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
