// Capture on a real X server (Xvfb with two RandR monitors) and a PulseAudio null sink, as
// scripts/test starts them: the supervisor follows screen changes and display switches, and a
// client peer on loopback receives the captured desktop with its cursor and the system sound.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "VeltoHost/Capture/CaptureSupervisor.h"
#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoTransport/Audio/PlayedAudio.h"
#include "VeltoTransport/LoopbackPeers.h"
#include "VeltoTransport/Media/RemoteFrameSink.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


// Points this test process at one of the capture servers; skips without it.
bool useDisplay(const char* variable) {
    // An unset variable and an empty one both count as no server, so the caller skips instead of
    // failing to connect.
    const char* name = std::getenv(variable);
    if (!name || !*name) return false;
    // The last argument overwrites any DISPLAY already set. Xlib reads it in
    // XOpenDisplay(nullptr), and the xrandr commands started through std::system inherit it.
    setenv("DISPLAY", name, 1);
    return true;
}

// Polls every 5 ms and checks the condition before the clock, so one that already holds passes at
// once. The limit is looked at only between calls, so a slow condition can run past it.
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The answers are constants, so the state of the machine running the tests has no influence on the
// supervisor.
SystemHostStateProbe readyProbe() {
    return SystemHostStateProbe{[] { return true; }, [] { return false; }, [] { return false; }};
}

std::shared_ptr<CaptureSupervisor> makeSupervisor(asio::any_io_executor executor, bool withSound) {
    CaptureSupervisor::Dependencies d;
    d.registrar = std::make_shared<RandRDisplayReconfigurationRegistrar>();
    d.platform.screen = std::make_shared<X11ScreenCaptureBackend>();
    // Reads d.platform.screen, so the screen backend must be set first. Capture and the list of
    // displays then share one backend.
    d.displayProvider = CaptureSupervisor::shareableDisplays(d.platform.screen);
    d.probe = readyProbe();
    if (withSound) {
        d.platform.audio = std::make_shared<PulseAudioDisplayAudioBackend>();
        d.audioSource = &transport::ScreenAudioSource::shared();
    }
    return CaptureSupervisor::make(executor, std::move(d));
}

// ASSERT_EQ returns from this helper only: after a failed command the failure is recorded and the
// calling test carries on.
void runCommand(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Stops the supervisor however the test ends, before its loop goes away.
struct StopAtEnd {
    // A reference, so the loop must be declared before this guard and be destroyed after it.
    EngineLoop& loop;
    std::shared_ptr<CaptureSupervisor> supervisor;
    // Tests that call stop() themselves reach it a second time here, so stop() has to accept being
    // repeated.
    ~StopAtEnd() { loop.await(supervisor->stop()); }
};

TEST(CaptureOnXvfb, AScreenResizeLeadsToOneRestartWithTheNewGeometry) {
    if (!useDisplay("VELTO_RESIZE_DISPLAY")) GTEST_SKIP() << "VELTO_RESIZE_DISPLAY is not set (scripts/test starts it)";
    EngineLoop loop;
    auto supervisor = makeSupervisor(loop.executor(), false);
    StopAtEnd stopAtEnd{loop, supervisor};
    std::atomic<int> giveUps = 0;
    // No video source is passed: this test looks only at the supervisor's own state and sizes,
    // without a peer.
    loop.await(supervisor->start(nullptr, [&](std::string) { ++giveUps; }));
    auto running = [&] { return loop.await(supervisor->restartMachine()).state().get<CaptureRestartState::Running>(); };
    ASSERT_TRUE(running());
    // The whole screen is 3840 x 1080, the size Restore puts back, so the capture covers one
    // monitor of it and not both.
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{1920, 1080}));

    // Later tests or runs may use the same server, so its size is put back even when an ASSERT
    // leaves early. Being declared after stopAtEnd, it runs before that guard stops the
    // supervisor.
    struct Restore {
        ~Restore() {
            [[maybe_unused]] int ignored = std::system("xrandr --output screen --mode 3840x1080 --fb 3840x1080");
        }
    } restore;
    // Xvfb's one output must take a smaller mode before the screen can shrink.
    runCommand("xrandr --newmode 1600x900 0 1600 0 0 0 900 0 0 0 && xrandr --addmode screen 1600x900");
    // The output's mode and the framebuffer change in one command, because the framebuffer has to
    // hold the output's area.
    runCommand("xrandr --output screen --mode 1600x900 --fb 1600x900");
    ASSERT_TRUE(eventually([&] {
        auto machine = loop.await(supervisor->restartMachine());
        auto now = machine.state().get<CaptureRestartState::Running>();
        // While a restart is under way there is no Running state to look at, hence the null check.
        // Waiting for the size as well keeps the old Running state from ending the wait.
        return now && now->display.pixelWidth == 1600 && now->display.pixelHeight == 900;
    }));
    // Exactly one: a resize that led to several restarts would end with the right geometry and
    // still fail here.
    EXPECT_EQ(loop.await(supervisor->restartMachine()).restartCount(), 1);
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{1600, 900}));
    EXPECT_EQ(giveUps.load(), 0);
    loop.await(supervisor->stop());
    // Compared with an engaged zero, so an empty optional fails too.
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
}

TEST(CaptureOnXvfb, SelectingTheOtherMonitorMovesCaptureAndReadinessFollows) {
    if (!useDisplay("VELTO_CAPTURE_DISPLAY")) GTEST_SKIP() << "VELTO_CAPTURE_DISPLAY is not set (scripts/test starts it)";
    EngineLoop loop;
    auto displays = X11MonitorDirectory::list();
    ASSERT_TRUE(displays && displays->size() == 2);
    // The order of the list is not relied on. If neither entry were marked main, the second would
    // be taken as main, and the bounds check below would have to catch it.
    const auto& main = displays->at(0).isMain ? displays->at(0) : displays->at(1);
    const auto& other = displays->at(0).isMain ? displays->at(1) : displays->at(0);
    EXPECT_EQ(main.bounds, (DesktopRect{0, 0, 1920, 1080}));

    auto supervisor = makeSupervisor(loop.executor(), false);
    StopAtEnd stopAtEnd{loop, supervisor};
    loop.await(supervisor->start(nullptr, [](std::string) {}));
    auto before = loop.await(supervisor->displayReadiness());
    ASSERT_NE(before.readiness.get<DisplayReadiness::Ready>(), nullptr);
    // Nothing has been selected yet, so this also checks that capture starts on the main monitor.
    EXPECT_EQ(before.readiness.get<DisplayReadiness::Ready>()->activeDisplayID, main.id);
    EXPECT_EQ(before.presence, DisplayPresence::present(2));

    EXPECT_EQ(loop.await(supervisor->switchDisplay(other.id)), DisplaySwitchOutcome::switched(other.id));
    auto after = loop.await(supervisor->displayReadiness());
    ASSERT_NE(after.readiness.get<DisplayReadiness::Ready>(), nullptr);
    EXPECT_EQ(after.readiness.get<DisplayReadiness::Ready>()->activeDisplayID, other.id);
    EXPECT_EQ(after.activeDisplayID, std::optional(other.id));
    EXPECT_EQ(loop.await(supervisor->captureBounds()), other.bounds);
    // Only growth is required, not a particular step, and it is checked on the first entry of both
    // snapshots.
    EXPECT_GT(after.displays.at(0).displayGeneration, before.displays.at(0).displayGeneration);
    loop.await(supervisor->stop());
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
}

// Plays a tone into the default sink from a thread of its own until destroyed: 440 Hz on the
// left, 660 Hz on the right.
class TonePlayer {
public:
    // The stream is opened here and not on the thread, so isPlaying() has its answer as soon as
    // the constructor returns. Without a stream no thread is started.
    TonePlayer() {
        pa_sample_spec toneFormat{PA_SAMPLE_S16LE, 48000, 2};
        int error = 0;
        // The null server and device names select PulseAudio's defaults, and the default server
        // follows PULSE_SERVER.
        simple_ = pa_simple_new(nullptr, "capture test", PA_STREAM_PLAYBACK, nullptr, "tone", &toneFormat, nullptr, nullptr,
                                &error);
        if (!simple_) return;
        thread_ = std::thread([this] {
            for (std::int64_t block = 0; running_; ++block) {
                // 960 values are 480 stereo frames, or 10 ms at 48 kHz. running_ is checked once
                // per block, so the destructor waits for the current write at most.
                std::vector<std::int16_t> samples(960);
                for (std::size_t i = 0; i < 480; ++i) {
                    // Time comes from the absolute frame number, so the wave continues across
                    // blocks: block 1 starts at 480 / 48000 = 0.01 s, where 440 Hz is 4.4 cycles
                    // in. Starting each block at zero would add a click every 10 ms.
                    const double t = double(block * 480 + static_cast<std::int64_t>(i)) / 48000.0;
                    samples[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
                    samples[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 660 * t));
                }
                int ignored = 0;
                if (pa_simple_write(simple_, samples.data(), samples.size() * sizeof(std::int16_t), &ignored) < 0) return;
            }
        });
    }
    ~TonePlayer() {
        running_ = false;
        // The thread writes to the stream until it is joined, so the stream may be freed only
        // afterwards.
        if (thread_.joinable()) thread_.join();
        if (simple_) pa_simple_free(simple_);
    }
    bool isPlaying() const { return simple_ != nullptr; }

private:
    pa_simple* simple_ = nullptr;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

// Samples are interleaved, so a channel starts at its own index and advances by two. For {3, 0, 4,
// 0} channel 0 gives sqrt(25 / 2), about 3.5, and channel 1 gives 0. No samples give 0 instead of
// a division by zero.
double rms(const std::vector<std::int16_t>& samples, std::size_t channel) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = channel; i < samples.size(); i += 2, ++n) sum += double(samples[i]) * samples[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

class CaptureSessionTest : public transport::WebRTCPeerTest {};

TEST_F(CaptureSessionTest, TheDesktopWithItsCursorAndTheSystemSoundReachAClient) {
    if (!useDisplay("VELTO_CAPTURE_DISPLAY")) GTEST_SKIP() << "VELTO_CAPTURE_DISPLAY is not set (scripts/test starts it)";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (scripts/test starts PulseAudio)";

    // A plain background with the pointer in the middle of the main monitor.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    Window root = DefaultRootWindow(x);
    XSetWindowBackground(x, root, 0x305090);
    // Setting the background does not repaint the window; clearing it does.
    XClearWindow(x, root);
    XWarpPointer(x, None, root, 0, 0, 0, 0, 960, 540);
    // Waits until the server has carried out the requests, so capture starts on the finished
    // picture.
    XSync(x, False);
    XCloseDisplay(x);

    host = makePeer(transport::WebRTCPeer::Role::answerer);
    client = makePeer(transport::WebRTCPeer::Role::offerer);
    negotiate();
    const ScreenVideoQualityPolicy policy(ScreenCaptureResolutionLimit::bounded(1048576, 2048), 30,
                                          ScreenDegradationPreference::maintainResolution);
    loop.await(host->configureVideoQuality(policy));
    auto videoSource = loop.await(host->makeVideoSource());

    struct Seen {
        std::mutex mutex;
        int frames = 0, width = 0, height = 0;
        // The starting values are the failing ones: with no frame received, neither the cursor
        // check nor the background check can pass.
        int cursorSpread = 0, backgroundSpread = 255;
    } seen;
    std::optional<transport::RemoteVideoTrack> track;
    ASSERT_TRUE(clientEvents->waitFor([&](const auto& events, bool) {
        for (const auto& e : events) {
            if (auto remote = e.template as<transport::WebRTCPeerEvent::RemoteVideoTrack>()) track = remote->track;
        }
        return track.has_value();
    }));
    // Luma spread of a 24 x 24 square: the cursor's black and white against the plain colour.
    auto spread = [](const transport::DecodedI420Frame& f, int cx, int cy) {
        // The square is clipped to the picture, and the range starts inverted so that the first
        // pixel sets both ends. At the centre of a 1362 x 766 frame it covers columns 669 to 692
        // and rows 371 to 394.
        int low = 255, high = 0;
        for (int y = std::max(0, cy - 12); y < std::min(f.height, cy + 12); ++y) {
            for (int x = std::max(0, cx - 12); x < std::min(f.width, cx + 12); ++x) {
                // Rows are strideY bytes apart, which can be more than the width.
                int v = f.dataY[y * f.strideY + x];
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        return high - low;
    };
    auto sink = transport::RemoteFrameSink::attach(*track, [&](const transport::DecodedI420Frame& frame) {
        std::lock_guard guard(seen.mutex);
        ++seen.frames;
        seen.width = frame.width;
        seen.height = frame.height;
        seen.cursorSpread = spread(frame, frame.width / 2, frame.height / 2);
        // A fifth of the way in is (272, 153) at 1362 x 766, far from the pointer in the centre.
        seen.backgroundSpread = spread(frame, frame.width / 5, frame.height / 5);
    });

    std::vector<std::int16_t> played;
    std::mutex playedLock;
    transport::PlayedAudio::setListener([&](std::span<const std::int16_t> block) {
        std::lock_guard guard(playedLock);
        const bool sound = std::any_of(block.begin(), block.end(), [](std::int16_t s) { return s != 0; });
        // Silence before the first audible block is dropped, while later silent blocks are kept,
        // so the recording starts near the tone and has no gaps cut out.
        if (sound || !played.empty()) played.insert(played.end(), block.begin(), block.end());
    });

    auto supervisor = makeSupervisor(loop.executor(), true);
    StopAtEnd stopAtEnd{loop, supervisor};
    // Set before start() so that the size checked right after it already follows the policy.
    loop.await(supervisor->setQualityPolicy(policy));
    std::atomic<int> giveUps = 0;
    loop.await(supervisor->start(videoSource, [&](std::string) { ++giveUps; }));
    loop.await(host->startAudio());
    // 1920 x 1080 is 2,073,600 pixels, above the policy's 1,048,576. The expected 1362 x 766 is
    // 1,043,292 pixels and keeps the shape close to 16:9.
    EXPECT_EQ(loop.await(supervisor->outputSize()), (CaptureSize{1362, 766}));

    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(seen.mutex);
        return seen.frames > 0 && seen.cursorSpread > 60;
    })) << "cursor spread " << seen.cursorSpread;
    {
        std::lock_guard guard(seen.mutex);
        EXPECT_EQ(seen.width, 1362);
        EXPECT_EQ(seen.height, 766);
        // Not zero, because lossy video coding may leave slight variation in a plain colour.
        EXPECT_LT(seen.backgroundSpread, 16);
    }

    {
        TonePlayer tone;
        ASSERT_TRUE(tone.isPlaying());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(playedLock);
            // Two channels of 48000 samples: one second of sound, counted from the first audible
            // block.
            return played.size() >= 2 * 48000;
        }));
    }
    transport::PlayedAudio::setListener({});
    std::vector<std::int16_t> samples;
    {
        std::lock_guard guard(playedLock);
        // Drops the first half second, where the sound is still settling, and leaves at least
        // another half. The offset is even, so left stays at index 0.
        samples.assign(played.begin() + 2 * 24000, played.end());
    }
    // A sine with a peak of 8000 has an RMS of about 5657, so 1000 leaves ample room for losses on
    // the way yet is far above silence.
    EXPECT_GT(rms(samples, 0), 1000);
    EXPECT_GT(rms(samples, 1), 1000);

    loop.await(supervisor->stop());
    EXPECT_EQ(loop.await(supervisor->stoppedCaptureCount()), std::optional<std::int64_t>(0));
    EXPECT_EQ(giveUps.load(), 0);
}

}  // namespace
}  // namespace velto::host
