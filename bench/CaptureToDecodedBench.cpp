// The desktop captured from an X server, encoded and sent by a host peer, decoded by a client
// peer on loopback: an X client draws changing content (a scrolling text region, a moving
// picture, a still rest, or full-screen video) at 60 frames per second, and each drawing carries
// a marker that the client reads back. Reports draw-to-decoded latency (median, p90, p99, max)
// and the median of each stage of it (stage_*: drawn to grabbed, grabbed to the encoder,
// encoding, encoded to decoded), frames decoded per second, CPU time per second of the host side
// (and of its encoder's and grabbing threads), the sent bitrate against the encoder's target,
// the encoder's time per frame and the time packets waited in the host's send queue.
// Figures only; the project aims at 1080p60 at a median of 8 ms or less for the desktop and
// scrolling text on half a core or less, 12 ms or less with a p99 of 25 ms or less for
// full-screen video on 0.8 of a core or less, a sent bitrate at most 10 % above the target on
// every content, and for a two-display 1920x1080 desktop canvas at 30 frames per second within
// 4 ms of one 2560x1440 display's latency at 30, on one core or less.
//
// One display needs an X server with a 2560x1440 screen and the monitors HD (1920x1080 at the
// origin) and QHD (the whole screen); the canvas needs a 3840x1080 screen with the monitors
// LEFT and RIGHT side by side. scripts/bench-capture starts each and runs this. The Wayland mode
// runs on a headless GNOME desktop (scripts/bench-capture wayland), where a Wayland client of its
// own draws the same content and mutter's own CPU is reported apart.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "VeltoHost/Capture/CaptureSystem.h"
#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoHost/Settings/HostQualityMode.h"
#include "VeltoTransport/Media/RemoteFrameSink.h"
#include "VeltoTransport/Media/ScreenFrameTrace.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"
#include "bench/BenchMeasures.h"
#include "support/EngineLoop.h"

namespace {

namespace asio = boost::asio;
using namespace velto;
using namespace velto::host;
using namespace velto::transport;
using Clock = std::chrono::steady_clock;

constexpr auto warmUp = std::chrono::seconds(2);
constexpr auto window = std::chrono::seconds(10);
constexpr int drawRate = 60;
// Drawings are told apart by a marker of this many bits: black or white blocks at the top left.
constexpr int markerBits = 8;
constexpr int markerBlock = 32;

using velto::bench::monotonicNs;
using velto::bench::threadCPU;

// Neither the client side nor the drawing X client.
bool isHostThread(const std::string& name) { return !velto::bench::isClientThread(name) && name != "velto-draw"; }

using velto::bench::percentile;

using velto::bench::pump;

int markerOf(int drawing) { return drawing % (1 << markerBits); }

// Draws the marker of drawing `i` at the top left.
void drawMarker(Display* x, Window root, GC gc, int i) {
    for (int bit = 0; bit < markerBits; ++bit) {
        XSetForeground(x, gc, (markerOf(i) >> bit) & 1 ? 0xffffff : 0x000000);
        XFillRectangle(x, root, gc, bit * markerBlock, 0, markerBlock, markerBlock);
    }
}

using DrawnAt = std::array<std::atomic<std::int64_t>, 1 << markerBits>;

// Draws on the root window at `drawRate` per second until destroyed, on a thread of its own:
// each drawing is the scene's picture with the marker of that drawing on top, drawn last.
class RootWindowDrawer {
public:
    // Paints drawing `i` with its marker, on the drawing thread.
    using Paint = std::function<void(int i)>;
    // Sets the scene up once on the drawing thread's connection; none when it cannot be drawn.
    using Scene = std::function<Paint(Display* x, Window root, GC gc, int width, int height)>;

    RootWindowDrawer(int width, int height, DrawnAt& drawnAt, Scene scene)
        : drawnAt_(drawnAt), thread_([this, width, height, scene = std::move(scene)] { run(width, height, scene); }) {}
    ~RootWindowDrawer() {
        running_ = false;
        thread_.join();
    }

private:
    void run(int width, int height, const Scene& scene) {
        pthread_setname_np(pthread_self(), "velto-draw");
        Display* x = XOpenDisplay(nullptr);
        if (!x) return;
        const Window root = DefaultRootWindow(x);
        GC gc = XCreateGC(x, root, 0, nullptr);
        {
            // What the painter holds goes before the connection does.
            Paint paint = scene(x, root, gc, width, height);
            const auto period = std::chrono::nanoseconds(1'000'000'000 / drawRate);
            auto next = Clock::now();
            for (int i = 0; running_ && paint; ++i) {
                paint(i);
                XSync(x, False);
                drawnAt_[std::size_t(markerOf(i))] = monotonicNs();
                next += period;
                std::this_thread::sleep_until(next);
            }
        }
        XFreeGC(x, gc);
        XCloseDisplay(x);
    }

    DrawnAt& drawnAt_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A desktop at work: a text region that scrolls by a line each drawing, a picture that moves
// across, and nothing elsewhere.
RootWindowDrawer::Paint desktopScene(Display* x, Window root, GC gc, int width, int height) {
    XSetForeground(x, gc, 0x202830);
    XFillRectangle(x, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    return [=](int i) {
        const int textX = width / 10, textY = height / 4, textW = width / 3, textH = height / 2;
        const int pictureY = height / 3, pictureSize = height / 5;
        // Text region: scroll up one line, write a new one at the bottom.
        XCopyArea(x, root, root, gc, textX, textY + 16, static_cast<unsigned>(textW), static_cast<unsigned>(textH - 16),
                  textX, textY);
        XSetForeground(x, gc, 0xf0f0f0);
        XFillRectangle(x, root, gc, textX, textY + textH - 16, static_cast<unsigned>(textW), 16);
        XSetForeground(x, gc, 0x101010);
        const std::string line = "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
        XDrawString(x, root, gc, textX + 4, textY + textH - 4, line.c_str(), static_cast<int>(line.size()));
        // Picture: a striped square moving across the right half.
        const int pictureX = width / 2 + (i * 7) % (width / 2 - pictureSize);
        XSetForeground(x, gc, 0x202830);
        XFillRectangle(x, root, gc, width / 2, pictureY, static_cast<unsigned>(width / 2),
                       static_cast<unsigned>(pictureSize));
        for (int stripe = 0; stripe < pictureSize; stripe += 8) {
            XSetForeground(x, gc, 0x3060c0 + static_cast<unsigned long>((stripe * 9 + i * 5) % 255));
            XFillRectangle(x, root, gc, pictureX, pictureY + stripe, static_cast<unsigned>(pictureSize), 8);
        }
        drawMarker(x, root, gc, i);
    };
}

// Full-screen video, as a player shows it: every drawing pans a detailed picture across the
// whole screen, so every pixel changes at every frame, and each picture goes to the server whole
// in one shared-memory request, its marker in it, as a player presents a decoded frame.
RootWindowDrawer::Paint videoScene(Display* x, Window root, GC gc, int width, int height) {
    if (!XShmQueryExtension(x)) return {};
    // Twice the screen's width, so that any pan offset shows a whole screen of it: smooth
    // colour fields with fine grain, as a camera picture has.
    const int pictureWidth = 2 * width;
    auto picture = std::make_shared<std::vector<std::uint32_t>>(std::size_t(pictureWidth) * std::size_t(height));
    std::uint32_t grain = 12345;
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < pictureWidth; ++px) {
            grain = grain * 1664525u + 1013904223u;
            const int noise = int(grain >> 28) - 8;
            const auto channel = [&](double value) {
                return static_cast<std::uint32_t>(std::clamp(int(128 + 100 * value) + noise, 0, 255));
            };
            const std::uint32_t r = channel(std::sin(px / 97.0 + py / 151.0));
            const std::uint32_t g = channel(std::sin(px / 131.0 - py / 71.0 + 1.0));
            const std::uint32_t b = channel(std::cos((px + py) / 113.0));
            (*picture)[std::size_t(py) * std::size_t(pictureWidth) + std::size_t(px)] = (r << 16) | (g << 8) | b;
        }
    }
    // The frame the server reads, in shared memory; destroyed after the server let go of it.
    struct Frame {
        Display* x = nullptr;
        XShmSegmentInfo shm{};
        XImage* image = nullptr;
        ~Frame() {
            if (image) {
                XShmDetach(x, &shm);
                XSync(x, False);
                XDestroyImage(image);
            }
            if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        }
    };
    auto frame = std::make_shared<Frame>();
    frame->x = x;
    XImage* image = XShmCreateImage(x, DefaultVisual(x, DefaultScreen(x)), 24, ZPixmap, nullptr, &frame->shm,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return {};
    frame->shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height), IPC_CREAT | 0600);
    if (frame->shm.shmid < 0) {
        XDestroyImage(image);
        return {};
    }
    frame->shm.shmaddr = image->data = static_cast<char*>(shmat(frame->shm.shmid, nullptr, 0));
    shmctl(frame->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (frame->shm.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(x, &frame->shm)) {
        image->data = nullptr;
        XDestroyImage(image);
        return {};
    }
    frame->image = image;
    return [=](int i) {
        const int pan = (i * 11) % width;
        XImage* out = frame->image;
        for (int row = 0; row < height; ++row) {
            std::memcpy(out->data + std::ptrdiff_t(row) * out->bytes_per_line,
                        picture->data() + std::size_t(row) * std::size_t(pictureWidth) + std::size_t(pan),
                        std::size_t(width) * 4);
        }
        for (int bit = 0; bit < markerBits; ++bit) {
            const std::uint32_t value = (markerOf(i) >> bit) & 1 ? 0xffffff : 0x000000;
            for (int row = 0; row < markerBlock; ++row) {
                auto* line = reinterpret_cast<std::uint32_t*>(out->data + std::ptrdiff_t(row) * out->bytes_per_line);
                std::fill_n(line + bit * markerBlock, markerBlock, value);
            }
        }
        XShmPutImage(x, root, gc, out, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), False);
    };
}

// Where the time of each decoded frame went, from the host's frame trace: drawn, grabbed (the
// frame's stamp, taken as its grab returned), given to the encoder, encoded, decoded. A decoded
// frame is told by its RTP timestamp, which the sender makes from the stamp's milliseconds plus
// an offset of its own: the offset that most frames decoded during the warm-up agree on.
class FrameStages {
public:
    FrameStages() {
        transport::ScreenFrameTrace::setListener([this](transport::ScreenFrameTrace::Event event, std::int64_t stampUs) {
            noted(event, stampUs);
        });
    }
    ~FrameStages() { transport::ScreenFrameTrace::setListener({}); }
    FrameStages(const FrameStages&) = delete;
    FrameStages& operator=(const FrameStages&) = delete;

    // A frame decoded at `decodedNs`, showing the drawing finished at `drawnNs` (0: unknown).
    void decoded(std::uint32_t rtpTimestamp, std::int64_t drawnNs, std::int64_t decodedNs) {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        if (!offset_) {
            for (const auto ms : recentlyEncoded_) ++offsetVotes_[rtpTimestamp - std::uint32_t(90 * ms)];
            return;
        }
        // The newest frame of these milliseconds; stamps are at least a millisecond apart.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (std::uint32_t(90 * it->first) + *offset_ != rtpTimestamp) continue;
            const auto& times = it->second;
            if (drawnNs > 0) grab_.push_back(double(times.stampUs * 1000 - drawnNs) / 1e6);
            if (times.toEncoder) convert_.push_back(double(times.toEncoder - times.stampUs * 1000) / 1e6);
            if (times.toEncoder && times.encoded) encode_.push_back(double(times.encoded - times.toEncoder) / 1e6);
            if (times.encoded) deliver_.push_back(double(decodedNs - times.encoded) / 1e6);
            return;
        }
    }

    // Ends the warm-up by taking the offset: frames count from now until stop().
    void settle() {
        std::lock_guard guard(lock_);
        int most = 0;
        for (const auto& [offset, votes] : offsetVotes_) {
            if (votes > most) {
                most = votes;
                offset_ = offset;
            }
        }
    }
    void stop() {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }

    // Sets each stage's median: drawn to grabbed, grabbed to the encoder (conversion and hand-over),
    // encoding, and encoded to decoded (packets, the network, the receiver and its decoder).
    template <class Counters>
    void report(Counters& counters) const {
        std::lock_guard guard(lock_);
        counters["stage_grab_ms"] = percentile(grab_, 0.5);
        counters["stage_convert_ms"] = percentile(convert_, 0.5);
        counters["stage_encode_ms"] = percentile(encode_, 0.5);
        counters["stage_deliver_ms"] = percentile(deliver_, 0.5);
    }

private:
    struct Times {
        std::int64_t stampUs = 0;
        std::int64_t toEncoder = 0;
        std::int64_t encoded = 0;
    };

    void noted(transport::ScreenFrameTrace::Event event, std::int64_t stampUs) {
        using Event = transport::ScreenFrameTrace::Event;
        if (stampUs == 0) return;
        const auto now = monotonicNs();
        std::lock_guard guard(lock_);
        auto& times = frames_[stampUs / 1000];
        times.stampUs = stampUs;
        if (event == Event::encoderInput) times.toEncoder = now;
        if (event == Event::encoderOutput) {
            times.encoded = now;
            recentlyEncoded_.push_back(stampUs / 1000);
            if (recentlyEncoded_.size() > 12) recentlyEncoded_.pop_front();
        }
        while (frames_.size() > 600) frames_.erase(frames_.begin());
    }

    mutable std::mutex lock_;
    // By the stamp's milliseconds.
    std::map<std::int64_t, Times> frames_;
    std::deque<std::int64_t> recentlyEncoded_;
    std::map<std::uint32_t, int> offsetVotes_;
    std::optional<std::uint32_t> offset_;
    bool stopped_ = false;
    std::vector<double> grab_, convert_, encode_, deliver_;
};

// One measured run: the screen as the drawer paints it, the policy the peer and capture get,
// and how the host's capture starts into the peer's video source.
struct Run {
    int width;
    int height;
    ScreenVideoQualityPolicy policy;
    // Returns the running capture; throws with the reason when it cannot run here.
    std::function<std::shared_ptr<ScreenCaptureSession>(EngineLoop&, std::shared_ptr<ScreenVideoSource>)>
        start;
    // Starts drawing, telling when each marker was drawn, until the result goes; throws with the
    // reason when it cannot draw. None: the desktop scene on the X server.
    std::function<std::shared_ptr<void>(int width, int height, DrawnAt& drawnAt)> draw;
    // The process id of a compositor whose CPU is reported apart (compositor_cpu_s_per_s).
    std::optional<std::string> compositorPid;
};

// The host's capture as the host service makes it, without sound.
std::shared_ptr<ScreenCaptureSession> hostCapture(EngineLoop& loop) {
    CaptureSystem system;
    system.screen = std::make_shared<X11ScreenCaptureBackend>();
    system.registrar = std::make_shared<RandRDisplayReconfigurationRegistrar>();
    system.probe = SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
    return makeCaptureFactory(loop.executor(), std::move(system))();
}

void measure(benchmark::State& state, const Run& run) {
    const int width = run.width;
    const int height = run.height;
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
        loop.await(host->configureVideoQuality(run.policy));
        auto source = loop.await(host->makeVideoSource());
        if (trackFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            state.SkipWithError("no remote video track");
            break;
        }

        DrawnAt drawnAt{};
        std::atomic<bool> measuring{false};
        FrameStages stages;
        std::mutex figuresLock;
        std::vector<double> latenciesMs;
        std::int64_t framesDecoded = 0;
        int narrowestWidth = width;
        auto sink = RemoteFrameSink::attach(trackFuture.get(), [&](const DecodedI420Frame& frame) {
            const auto now = monotonicNs();
            // The engine may scale the picture down; the marker scales with it.
            if (frame.width <= 0 ||
                std::abs(double(frame.width) * height - double(frame.height) * width) >
                    0.02 * width * frame.height) {
                return;
            }
            const int block = markerBlock * frame.width / width;
            const auto drawn =
                drawnAt[std::size_t(velto::bench::readMarker(frame, markerBits, block))].load();
            stages.decoded(frame.rtpTimestamp, drawn, now);
            if (!measuring) return;
            std::lock_guard guard(figuresLock);
            ++framesDecoded;
            narrowestWidth = std::min(narrowestWidth, frame.width);
            if (drawn > 0 && now >= drawn) latenciesMs.push_back(double(now - drawn) / 1e6);
        });

        std::shared_ptr<ScreenCaptureSession> capture;
        try {
            capture = run.start(loop, source);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }

        {
            std::shared_ptr<void> drawer;
            try {
                drawer = run.draw ? run.draw(width, height, drawnAt)
                                  : std::make_shared<RootWindowDrawer>(width, height, drawnAt, desktopScene);
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
                loop.await(capture->stop());
                break;
            }
            std::this_thread::sleep_for(warmUp);
            const auto compositorStat = std::filesystem::path("/proc") / run.compositorPid.value_or("0") / "stat";
            const auto compositorBefore = velto::bench::statCPU(compositorStat);
            const auto cpuBefore = threadCPU();
            const auto hostStatistics = [&] {
                return velto::bench::outbound(loop.await(host->sampleStatistics()).value_or(PeerStatisticsReport{}));
            };
            velto::bench::SendingFigures sending;
            sending.before = hostStatistics();
            stages.settle();
            const auto start = Clock::now();
            measuring = true;
            // The encoder's target moves with the bandwidth estimate: its mean over the window.
            while (Clock::now() - start < window) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                sending.sample(hostStatistics());
            }
            measuring = false;
            stages.stop();
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto cpuAfter = threadCPU();
            sending.report(state.counters, hostStatistics(), elapsed);
            const auto compositorAfter = velto::bench::statCPU(compositorStat);
            if (run.compositorPid && compositorBefore && compositorAfter) {
                state.counters["compositor_cpu_s_per_s"] = (*compositorAfter - *compositorBefore) / elapsed;
            }

            const auto threadCPUSince = [&](const std::string& name) {
                const auto before = cpuBefore.find(name);
                const auto after = cpuAfter.find(name);
                return after == cpuAfter.end() ? 0.0 : after->second - (before == cpuBefore.end() ? 0 : before->second);
            };
            double hostCPU = 0;
            for (const auto& thread : cpuAfter) {
                if (isHostThread(thread.first)) hostCPU += threadCPUSince(thread.first);
            }
            std::lock_guard guard(figuresLock);
            state.counters["latency_median_ms"] = percentile(latenciesMs, 0.5);
            state.counters["latency_p90_ms"] = percentile(latenciesMs, 0.9);
            state.counters["latency_p99_ms"] = percentile(latenciesMs, 0.99);
            state.counters["latency_max_ms"] = percentile(latenciesMs, 1.0);
            state.counters["fps_decoded"] = double(framesDecoded) / elapsed;
            state.counters["host_cpu_s_per_s"] = hostCPU / elapsed;
            // x264's threads carry the name of the engine's encoder thread that starts them.
            state.counters["host_cpu_encoder_s_per_s"] = threadCPUSince("EncoderQueue") / elapsed;
            state.counters["host_cpu_grab_s_per_s"] = threadCPUSince("velto-x11-grab") / elapsed;
            stages.report(state.counters);
            // Below the screen's width when the engine scaled the picture down.
            state.counters["decoded_width_min"] = narrowestWidth;
        }
        loop.await(capture->stop());
        sink.reset();
        loop.await(client->close());
        loop.await(host->close());
    }
}

// Starts `capture` at `policy` and switches it to the display `displayID`; throws with the
// reason when it cannot.
void startOn(EngineLoop& loop, const std::shared_ptr<ScreenCaptureSession>& capture, const ScreenVideoQualityPolicy& policy,
             std::shared_ptr<ScreenVideoSource> source, std::uint32_t displayID, const std::string& name) {
    loop.await(capture->setQualityPolicy(policy));
    loop.await(capture->start(std::move(source), [](std::string) {}));
    auto switched = loop.await(capture->switchDisplay(displayID));
    if (!switched.get<DisplaySwitchOutcome::Switched>() && !switched.get<DisplaySwitchOutcome::AlreadyActive>()) {
        loop.await(capture->stop());
        throw std::runtime_error("no monitor " + name + ": " + switched.description());
    }
}

// What the drawer paints on one display.
enum class Content { desktop, video };

// One display. Arguments: the monitor's height (1080: "HD", 1440: "QHD"), the capture's frames
// per second and the content: 0 the drawn desktop with scrolling text and a moving picture, 1
// full-screen video.
void BM_CaptureToDecoded(benchmark::State& state) {
    const int height = int(state.range(0));
    const int fps = int(state.range(1));
    const auto content = Content(state.range(2));
    state.SetLabel(content == Content::video ? "full-screen video" : "desktop and scrolling text");
    const std::string monitor = height == 1080 ? "HD" : "QHD";
    Run run{height == 1080 ? 1920 : 2560,
            height,
            ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), fps,
                                     ScreenDegradationPreference::balanced),
            {},
            {},
            std::nullopt};
    run.start = [&](EngineLoop& loop, std::shared_ptr<ScreenVideoSource> source) {
        Display* x = XOpenDisplay(nullptr);
        if (!x) throw std::runtime_error("no X display (run scripts/bench-capture)");
        const auto monitorID = static_cast<std::uint32_t>(XInternAtom(x, monitor.c_str(), True));
        XCloseDisplay(x);
        auto capture = hostCapture(loop);
        startOn(loop, capture, run.policy, std::move(source), monitorID, monitor);
        return capture;
    };
    if (content == Content::video) {
        run.draw = [](int width, int height, DrawnAt& drawnAt) -> std::shared_ptr<void> {
            return std::make_shared<RootWindowDrawer>(width, height, drawnAt, videoScene);
        };
    }
    measure(state, run);
}

// The desktop canvas a canvas client gets (the automatic quality on the local network) of two
// 1920x1080 monitors side by side, at its 30 frames per second.
void BM_CanvasCaptureToDecoded(benchmark::State& state) {
    Run run{3840, 1080, videoQualityPolicy(HostQualityMode::automatic, false, true, false), {}, {}, std::nullopt};
    run.start = [&](EngineLoop& loop, std::shared_ptr<ScreenVideoSource> source) {
        auto supervisor = hostCapture(loop);
        loop.await(supervisor->setQualityPolicy(run.policy));
        auto canvas = loop.await(supervisor->makeDesktopCanvasSession(UUID::random()));
        auto layout = canvas ? loop.await(canvas->desktopLayout()) : std::nullopt;
        if (!layout || layout->displays.size() != 2 || layout->frameWidth != run.width ||
            layout->frameHeight != run.height) {
            throw std::runtime_error(
                "needs a 3840x1080 screen with the monitors LEFT and RIGHT (run scripts/bench-capture "
                "canvas)");
        }
        loop.await(canvas->start(source, [](std::string) {}));
        return canvas;
    };
    measure(state, run);
}

// The drawing of a Wayland client of its own (VELTO_WAYLAND_DRAWER, a full-screen window on the
// monitor of the given size), each drawn marker's time read from its output.
class WaylandDrawer {
public:
    WaylandDrawer(int width, int height, DrawnAt& drawnAt) : drawnAt_(drawnAt) {
        const char* script = std::getenv("VELTO_WAYLAND_DRAWER");
        int out[2];
        if (!script || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string python = "/usr/bin/python3", path = script, w = std::to_string(width), h = std::to_string(height);
        std::vector<char*> argv{python.data(), path.data(), w.data(), h.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = fdopen(out[0], "r");
        if (pid_ > 0 && output_) reader_ = std::thread([this] { read(); });
    }
    ~WaylandDrawer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (output_) fclose(output_);
    }

    // Whether it draws: a marker arrived within `limit`.
    bool waitForDrawing(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (drawings_ == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return drawings_ > 0;
    }

private:
    void read() {
        pthread_setname_np(pthread_self(), "velto-draw");
        int marker = 0;
        long long at = 0;
        while (std::fscanf(output_, "%d %lld", &marker, &at) == 2) {
            if (marker >= 0 && marker < (1 << markerBits)) drawnAt_[std::size_t(marker)] = at;
            ++drawings_;
        }
    }

    DrawnAt& drawnAt_;
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::atomic<std::int64_t> drawings_{0};
    std::thread reader_;
};

// One display of a GNOME Wayland desktop: mutter's screen cast of a headless monitor, consumed
// through PipeWire, the host's capture as on such a desktop without sound. Arguments: the
// monitor's height (720: 1280x720, 1080: 1920x1080) and the capture's frames per second.
void BM_CaptureToDecodedWayland(benchmark::State& state) {
    const int height = int(state.range(0));
    const char* address = std::getenv("VELTO_GNOME_BUS");
    const char* mutterPid = std::getenv("VELTO_MUTTER_PID");
    if (!address || !mutterPid) {
        state.SkipWithError("no GNOME desktop (run scripts/bench-capture wayland)");
        return;
    }
    Run run{height == 1080 ? 1920 : 1280,
            height,
            ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), int(state.range(1)),
                                     ScreenDegradationPreference::balanced),
            {},
            {},
            std::string(mutterPid)};
    run.start = [&](EngineLoop& loop, std::shared_ptr<ScreenVideoSource> source) {
        auto system = mutterCaptureSystem(DBusBus::at(address, DBusBus::Kind::session));
        system.audio = nullptr;
        system.probe = SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
        auto displays = system.screen->shareableDisplays().value_or(std::vector<CaptureDisplay>{});
        auto monitor = std::find_if(displays.begin(), displays.end(), [&](const CaptureDisplay& d) {
            return d.pixelWidth == run.width && d.pixelHeight == run.height;
        });
        const std::string name = std::to_string(run.width) + "x" + std::to_string(run.height);
        if (monitor == displays.end()) throw std::runtime_error("no monitor of " + name);
        auto capture = makeCaptureFactory(loop.executor(), std::move(system))();
        startOn(loop, capture, run.policy, std::move(source), monitor->id, name);
        return capture;
    };
    run.draw = [](int width, int height, DrawnAt& drawnAt) -> std::shared_ptr<void> {
        auto drawer = std::make_shared<WaylandDrawer>(width, height, drawnAt);
        if (!drawer->waitForDrawing(std::chrono::seconds(20))) {
            throw std::runtime_error("the Wayland drawer does not draw (VELTO_WAYLAND_DRAWER)");
        }
        return drawer;
    };
    measure(state, run);
}

BENCHMARK(BM_CaptureToDecoded)
    ->ArgNames({"height", "fps", "content"})
    ->Args({1080, 60, int(Content::desktop)})
    ->Args({1080, 60, int(Content::video)})
    ->Args({1440, 30, int(Content::desktop)})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CanvasCaptureToDecoded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureToDecodedWayland)
    ->Args({720, 60})
    ->Args({1080, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
