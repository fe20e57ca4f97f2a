// The canvas session over display streams and a display-change registrar that the test drives,
// feeding the engine's real screen source.
#include "VeltoHost/Capture/DesktopCanvasCaptureSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

#include "VeltoHost/Capture/DesktopLayoutBuilder.h"
#include "VeltoHost/SessionError.h"
#include "VeltoTransport/Media/ScreenCastSource.h"
#include "support/EngineLoop.h"
#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using transport::PixelBuffer;

const UUID session = UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();

ScreenVideoQualityPolicy canvasPolicy(std::int64_t fps = 30) {
    // Two 1920 by 1080 displays side by side make 3840 by 1080, or 4147200 pixels, which the tests
    // expect to come out unscaled under this bound.
    return ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::bounded(4194304, 4096), fps,
                                    ScreenDegradationPreference::balanced);
}

class FakeRegistrar final : public DisplayReconfigurationRegistrar {
public:
    int registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override {
        std::lock_guard guard(lock);
        // Counts refused attempts too, while `relays` holds only accepted ones. A test can thus
        // tell "never asked" from "asked and refused".
        ++registrations;
        if (status == 0) relays.push_back(relay);
        return status;
    }
    int unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) override {
        std::lock_guard guard(lock);
        auto found = std::find(relays.begin(), relays.end(), relay);
        // Relays are matched by pointer. A second removal of the same relay finds nothing and
        // reports a status other than zero.
        if (found == relays.end()) return 3;
        relays.erase(found);
        return 0;
    }
    // A display change notice, as the system delivers it.
    void notify() {
        // Relays are called from a copy with the lock released, because a relay's reaction may be
        // to unregister, which takes this lock and changes the list. The copied pointers also keep
        // each relay alive during its call.
        std::vector<std::shared_ptr<ReconfigurationRelay>> copy;
        {
            std::lock_guard guard(lock);
            copy = relays;
        }
        for (const auto& relay : copy) relay->forward();
    }
    std::size_t registered() {
        std::lock_guard guard(lock);
        return relays.size();
    }

    std::mutex lock;
    int status = 0;
    int registrations = 0;
    std::vector<std::shared_ptr<ReconfigurationRelay>> relays;
};

// One display's stream with the platform taken out: the session reads `frames()` and `audio()`,
// the test writes into the other ends through `deliver`, and the flags show what the session asked
// of it.
class FakeDisplayStream final : public DesktopCaptureStream {
public:
    struct Colour {
        // The defaults are black in video range: the lowest luma with neutral chroma.
        int y = 16, u = 128, v = 128;
    };

    FakeDisplayStream(std::uint32_t id, DesktopCaptureConfiguration configuration, std::function<void()> onStop)
        : id(id), configuration(configuration), onUnexpectedStop(std::move(onStop)) {
        // Each call makes a reading end, which the session gets, and a writing end, which stays
        // here. Only one unread frame is kept, so two quick deliveries may reach the session as
        // just the second.
        auto [f, fc] = Frames::make(StreamBuffering::keepNewest(1));
        auto [a, ac] = Audio::make(StreamBuffering::keepNewest(10));
        frames_ = std::make_unique<Frames>(std::move(f));
        audio_ = std::make_unique<Audio>(std::move(a));
        framesIn_ = std::move(fc);
        audioIn_ = std::move(ac);
    }

    Frames& frames() override { return *frames_; }
    Audio& audio() override { return *audio_; }
    std::optional<std::int64_t> openStreamCount() const override {
        // Checked first because `started` stays true after a stop. Before a start the count is
        // unknown, not zero; running, a stream with sound counts 2 and one without counts 1.
        if (stopped) return 0;
        return started ? std::optional<std::int64_t>(configuration.capturesAudio ? 2 : 1) : std::nullopt;
    }
    bool isHostApplicationExcluded() const override { return configuration.excludeHostApplication && !stopped; }
    bool acceptsAudio(const CapturedAudioBuffer&) const override { return !stopped; }
    boost::asio::awaitable<void> start() override {
        // Thrown before `started` is set, so a refused stream never looks as if it had run.
        if (failStart) throw CaptureStreamError(1, "start refused");
        started = true;
        co_return;
    }
    boost::asio::awaitable<void> stop() override {
        stopped = true;
        // Ends both sequences, so that whoever is reading them comes to an end instead of waiting
        // for more.
        framesIn_.finish();
        audioIn_.finish();
        co_return;
    }

    // A grab by the canvas's clock, as a stream that grabs on a change does.
    bool grab(std::chrono::nanoseconds now) {
        // Only claims the current tick for this display; no frame is sent. False means that there
        // is no clock or that the clock refused the grab.
        return configuration.grabClock && configuration.grabClock->tryGrab(configuration.grabClockDisplay, now);
    }
    void deliver() { deliver(Colour{16, 128, 128}); }
    void deliver(Colour colour, std::chrono::nanoseconds grabbedAt = {}) {
        // Uses the size the session asked for. The overload below takes its own size, so that a
        // test can send a frame that does not match.
        deliver(static_cast<int>(configuration.width), static_cast<int>(configuration.height), colour, grabbedAt);
    }
    void deliver(int width, int height, Colour colour, std::chrono::nanoseconds grabbedAt = {}) {
        CaptureSample sample;
        // Carries the time of the grab, or zero when the caller gives none.
        sample.presentationTimeNs = grabbedAt.count();
        auto buffer = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
        const int values[3] = {colour.y, colour.u, colour.v};
        for (std::size_t p = 0; p < 3; ++p) {
            // The chroma planes of i420 have half the rows, rounded up: 1080 rows of luma go with
            // 540 of each chroma. Whole strides are filled, padding included.
            const int rows = p == 0 ? height : (height + 1) / 2;
            std::memset(buffer.plane(p).data, values[p], static_cast<std::size_t>(buffer.plane(p).stride) * rows);
        }
        sample.imageBuffer = buffer;
        framesIn_.yield(std::move(sample));
    }

    const std::uint32_t id;
    const DesktopCaptureConfiguration configuration;
    // Public so that a test can call it as a stream that ends by itself would.
    const std::function<void()> onUnexpectedStop;
    std::atomic<bool> started = false;
    std::atomic<bool> stopped = false;
    bool failStart = false;

private:
    std::unique_ptr<Frames> frames_;
    std::unique_ptr<Audio> audio_;
    Frames::Continuation framesIn_;
    Audio::Continuation audioIn_;
};

// Keeps the newest frame only, so that canvas buffers go back to the pool, unless told to
// hold on to every frame as a slow encoder would.
class FrameRecorder : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& frame) override {
        std::lock_guard guard(lock);
        // Count and frame change under one lock, so once a test has seen a count of n, `last()`
        // gives the nth frame or a newer one.
        ++total;
        newest = frame;
        if (holding) held.push_back(frame);
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return total;
    }
    webrtc::VideoFrame last() {
        std::lock_guard guard(lock);
        // Needs at least one frame to have arrived, so tests wait with `framesReach` first.
        return *newest;
    }
    void hold(bool on) {
        std::lock_guard guard(lock);
        holding = on;
        // Lets go of the hoarded frames, but `newest` still keeps one buffer in use.
        if (!on) held.clear();
    }
    std::mutex lock;
    std::size_t total = 0;
    std::optional<webrtc::VideoFrame> newest;
    bool holding = false;
    std::vector<webrtc::VideoFrame> held;
};

class DesktopCanvasCaptureSessionTest : public ::testing::Test {
public:
    DesktopCanvasCaptureSessionTest() { asSource().AddOrUpdateSink(&recorder, rtc::VideoSinkWants()); }
    ~DesktopCanvasCaptureSessionTest() override {
        // The canvas uses the sleeper and callbacks that point into this fixture, so it is stopped
        // while they still exist, and before its sink goes. A test that already stopped it is
        // fine, as a second stop does nothing more.
        if (canvas) loop.await(canvas->stop());
        asSource().RemoveSink(&recorder);
    }
    rtc::VideoSourceInterface<webrtc::VideoFrame>& asSource() { return *source; }

    // Builds the canvas on the fixture's doubles and keeps it as the one the destructor stops. A
    // test that calls this twice has to stop the earlier canvas itself.
    std::shared_ptr<DesktopCanvasCaptureSession> make(std::vector<CaptureDisplay> displays,
                                                      ScreenVideoQualityPolicy policy = canvasPolicy(),
                                                      bool exclude = false) {
        DesktopCanvasCaptureSession::Dependencies d;
        d.registrar = registrar;
        d.streamFactory = [this](std::uint32_t id, const DesktopCaptureConfiguration& configuration,
                                 std::function<void()> onStop) {
            auto stream = std::make_shared<FakeDisplayStream>(id, configuration, std::move(onStop));
            // A stream set to fail is still added to the list, so the test can check what was done
            // with it afterwards.
            stream->failStart = failingDisplay == id;
            std::lock_guard guard(streamsLock);
            streams.push_back(stream);
            return stream;
        };
        // The flags are read when the probe is asked, so a test may change them after the canvas
        // is made.
        d.probe = SystemHostStateProbe{[this] { return granted.load(); }, [this] { return locked.load(); },
                                       [] { return false; }};
        d.sleeper = &sleeper;
        // Time and sleeps come from the same manual clock. With real time here, the lengths the
        // canvas sleeps would no longer be those the tests wait for.
        d.now = [this] { return sleeper.now(); };
        canvas = DesktopCanvasCaptureSession::make(loop.executor(), session, displays, policy, exclude, std::move(d));
        return canvas;
    }

    void start() {
        // An exception from the start comes out of `await`, so tests can catch it here. Reasons
        // for giving up are collected under the lock, since the callback may run on the loop's
        // thread.
        loop.await(canvas->start(video, [this](std::string reason) {
            std::lock_guard guard(streamsLock);
            giveUps.push_back(reason);
        }));
    }
    std::vector<std::string> gaveUp() {
        std::lock_guard guard(streamsLock);
        return giveUps;
    }
    std::shared_ptr<FakeDisplayStream> stream(std::size_t index) {
        std::lock_guard guard(streamsLock);
        return streams.at(index);
    }
    // Lets the session's strand run what deliveries set off: the reader takes the frame in, then
    // the ticker composes (each step queued on the strand behind the one before).
    void settle() {
        // The answer is not used: what matters is that each call has to run through the strand
        // behind the work already queued. Checks that no frame was composed depend on this, as
        // otherwise they might simply look too early.
        for (int i = 0; i < 3; ++i) loop.await(canvas->curtainCaptureExclusion());
    }
    // Display `index` grabs now by the canvas's clock, and delivers what it grabbed.
    bool grab(std::size_t index) { return stream(index)->grab(sleeper.now()); }
    void deliverGrabbed(std::size_t index, FakeDisplayStream::Colour colour) {
        // Stamps the frame with the time of delivery, which is the time of the grab only if the
        // test has not advanced the clock in between.
        stream(index)->deliver(colour, sleeper.now());
    }
    // The ticker waits out the rest of the frame interval; time moves on by it.
    void waitOutInterval() {
        // The sleep has to be pending before time moves. Were the clock advanced first, the ticker
        // would begin its sleep at the later time and stay asleep.
        ASSERT_TRUE(sleeper.waitForSleep(interval));
        sleeper.advance(interval);
    }
    // The ticker waits until the allowance that ends `intervals` frame intervals after it started.
    void waitUntilAllowance(int intervals) {
        ASSERT_TRUE(sleeper.waitForSleepEnding(interval * intervals));
        // The target is a point on the clock, so only the remainder is added: at 3.5 intervals, a
        // call with 4 advances by half an interval.
        sleeper.advance(interval * intervals - sleeper.now());
    }
    bool framesReach(std::size_t count) {
        return eventually([&] { return recorder.count() >= count; });
    }
    // Luma of the canvas's newest frame at a point.
    int lumaAt(int x, int y) {
        auto i420 = recorder.last().video_frame_buffer()->GetI420();
        // Rows are a stride apart, which may be more than the width. When there is no i420 picture
        // the result is -1, which no luma can equal.
        return i420 ? i420->DataY()[y * i420->StrideY() + x] : -1;
    }
    // The newest canvas frame shows these lumas on the left and on the right display.
    void expectLumas(int left, int right) {
        // On the two-monitor canvas the left display covers columns 0 to 1919 and the right one
        // 1920 to 3839, so these points lie well inside each.
        EXPECT_EQ(lumaAt(100, 100), left);
        EXPECT_EQ(lumaAt(2000, 100), right);
    }

    // Integer division gives 33333333 ns. The tests look for sleeps of this exact length, so it
    // has to agree with the canvas's own figure for 30 frames a second.
    static constexpr std::chrono::nanoseconds interval{1'000'000'000 / 30};
    EngineLoop loop;
    ManualTaskSleeper sleeper;
    std::shared_ptr<FakeRegistrar> registrar = std::make_shared<FakeRegistrar>();
    rtc::scoped_refptr<transport::ScreenCastSource> source = rtc::make_ref_counted<transport::ScreenCastSource>();
    std::shared_ptr<transport::ScreenVideoSource> video = transport::makeScreenVideoSource(source);
    FrameRecorder recorder;
    std::atomic<bool> granted = true;
    std::atomic<bool> locked = false;
    // Zero means that none fails, as the tests number their displays from 1.
    std::uint32_t failingDisplay = 0;
    std::shared_ptr<DesktopCanvasCaptureSession> canvas;

    // Guards both lists below, which the session's callbacks fill while the test reads them.
    std::mutex streamsLock;
    std::vector<std::shared_ptr<FakeDisplayStream>> streams;
    std::vector<std::string> giveUps;
};

const std::vector<CaptureDisplay> twoMonitors{testing::testDisplay(1, true, 0), testing::testDisplay(2, false, 1920)};

TEST_F(DesktopCanvasCaptureSessionTest, RefusesAPolicyACanvasCannotUseBeforeWatchingDisplays) {
    // Each entry departs from the accepted policy in one respect: the frame rate in the first, the
    // resolution limit in the second.
    const std::vector<ScreenVideoQualityPolicy> refused{
        canvasPolicy(60),
        ScreenVideoQualityPolicy(ScreenCaptureResolutionLimit::native(), 30, ScreenDegradationPreference::balanced)};
    for (const auto& policy : refused) {
        DesktopCanvasCaptureSession::Dependencies d;
        d.registrar = registrar;
        // The layout is built with a policy that is accepted, so the refusal can only come from
        // the one passed beside it. No stream factory is set, as the start has to end before it
        // would need one.
        auto refusing = DesktopCanvasCaptureSession::make(loop.executor(), buildDesktopLayout(session, twoMonitors, canvasPolicy()), policy, false,
                                                          std::move(d));
        try {
            loop.await(refusing->start(video, {}));
            ADD_FAILURE() << "started";
        } catch (const SessionError& e) {
            EXPECT_EQ(e.reason(), "video_quality");
        }
    }
    EXPECT_EQ(registrar->registrations, 0);
}

TEST_F(DesktopCanvasCaptureSessionTest, AsksEachDisplayForItsShareAndComposesOnlyOnceEveryDisplayDelivered) {
    make(twoMonitors);
    start();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(stream(0)->id, 1u);
    // The canvas makes the clock itself, so the expected value has to be borrowed from the stream.
    // That it exists and is shared is checked separately below.
    const auto clock = stream(0)->configuration.grabClock;
    EXPECT_EQ(stream(0)->configuration, (DesktopCaptureConfiguration{1920, 1080, 30, false, true,
                                                                     DesktopRect{0, 0, 1920, 1080}, 1920, 1080, clock, 0}));
    EXPECT_EQ(stream(1)->configuration, (DesktopCaptureConfiguration{1920, 1080, 30, false, false,
                                                                     DesktopRect{1920, 0, 1920, 1080}, 1920, 1080, clock, 1}));
    EXPECT_TRUE(stream(0)->started && stream(1)->started);
    ASSERT_TRUE(stream(0)->configuration.grabClock);
    EXPECT_EQ(stream(0)->configuration.grabClock, stream(1)->configuration.grabClock) << "one grab clock";
    EXPECT_EQ(stream(1)->configuration.grabClockDisplay, 1u);

    // Two frames from the same display must not pass for one from each.
    stream(0)->deliver({200, 60, 60});
    stream(0)->deliver({200, 60, 60});
    settle();
    EXPECT_EQ(recorder.count(), 0u) << "a canvas frame before the second display delivered one";
    // With a display still missing, the ticker has not even begun to time an interval.
    EXPECT_EQ(sleeper.pendingCount(interval), 0u);

    stream(1)->deliver({60, 100, 200});
    ASSERT_TRUE(framesReach(1));
    auto frame = recorder.last();
    EXPECT_EQ(frame.width(), 3840);
    EXPECT_EQ(frame.height(), 1080);
    auto i420 = frame.video_frame_buffer()->GetI420();
    ASSERT_TRUE(i420);
    // Column 1919 is the last of the left display and 1920 the first of the right, so a picture
    // shifted by a single pixel would fail here.
    EXPECT_EQ(i420->DataY()[100 * i420->StrideY() + 1919], 200);
    EXPECT_EQ(i420->DataY()[100 * i420->StrideY() + 1920], 60);
    EXPECT_EQ(loop.await(canvas->outputSize()), (CaptureSize{3840, 1080}));
    EXPECT_EQ(loop.await(canvas->captureBounds()), (DesktopRect{0, 0, 3840, 1080}));
}

TEST_F(DesktopCanvasCaptureSessionTest, ComposesEachGrabTickAsSoonAsTheDisplaysThatGrabbedOnItDelivered) {
    make(twoMonitors);
    start();
    // Both grabs are claimed before either frame is delivered, so the canvas knows that this tick
    // has two frames to come.
    ASSERT_TRUE(grab(0));
    ASSERT_TRUE(grab(1));
    deliverGrabbed(0, {200, 60, 60});
    deliverGrabbed(1, {60, 100, 200});
    ASSERT_TRUE(framesReach(1));
    // The manual clock has not moved, so this is still the tick that was just composed.
    EXPECT_FALSE(grab(0)) << "a composed tick takes no more grabs";

    // Both displays change together: one canvas frame of both, once the second has arrived,
    // with no wait of the canvas's own.
    sleeper.advance(interval);
    ASSERT_TRUE(grab(0));
    ASSERT_TRUE(grab(1));
    deliverGrabbed(0, {210, 60, 60});
    settle();
    EXPECT_EQ(recorder.count(), 1u) << "composed while the other display's grab was on its way";
    deliverGrabbed(1, {70, 100, 200});
    ASSERT_TRUE(framesReach(2));
    expectLumas(210, 70);

    // Next tick, only the right display changes: it goes out at once, with the left one's
    // newest frame.
    sleeper.advance(interval);
    ASSERT_TRUE(grab(1));
    deliverGrabbed(1, {90, 100, 200});
    ASSERT_TRUE(framesReach(3));
    expectLumas(210, 90);

    // A grab that takes longer than half an interval is not waited for beyond that: the other
    // display's frame goes out, and the late one with the next tick.
    sleeper.advance(interval);
    ASSERT_TRUE(grab(0));
    ASSERT_TRUE(grab(1));
    deliverGrabbed(1, {100, 128, 128});
    settle();
    EXPECT_EQ(recorder.count(), 3u);
    ASSERT_TRUE(sleeper.waitForSleep(interval / 2));
    // The clock now stands at 3.5 intervals, the end of the wait for the left display.
    sleeper.advance(interval / 2);
    ASSERT_TRUE(framesReach(4));
    expectLumas(210, 100);
    deliverGrabbed(0, {120, 128, 128});
    settle();
    EXPECT_EQ(recorder.count(), 4u) << "faster than the policy's rate";
    // The late frame came at 3.5 intervals and the next allowance is at 4, so this moves the clock
    // by the other half. The right display then still shows its 100.
    waitUntilAllowance(4);
    ASSERT_TRUE(framesReach(5));
    expectLumas(120, 100);
}

TEST_F(DesktopCanvasCaptureSessionTest, FramesThatArriveOffTheClockGoOutAtMostAtThePolicysRate) {
    // Streams that do not grab by the clock: frames compose as they come, one per interval.
    make(twoMonitors);
    start();
    stream(0)->deliver({200, 60, 60});
    stream(1)->deliver({60, 100, 200});
    ASSERT_TRUE(framesReach(1));

    // Three frames arrive while the clock stands still. The right display's 90 is overtaken by its
    // 140, so the single canvas frame that follows shows 120 and 140.
    stream(1)->deliver({90, 100, 200});
    stream(0)->deliver({120, 128, 128});
    stream(1)->deliver({140, 128, 128});
    settle();
    EXPECT_EQ(recorder.count(), 1u) << "faster than the policy's rate";
    waitUntilAllowance(1);
    ASSERT_TRUE(framesReach(2));
    settle();
    expectLumas(120, 140);

    // Nothing new: nothing composed (the transport repeats the last frame of a still screen).
    sleeper.advance(interval * 3);
    settle();
    EXPECT_EQ(recorder.count(), 2u);
    // A frame after a still spell goes out at once.
    stream(0)->deliver({150, 128, 128});
    ASSERT_TRUE(framesReach(3));
    expectLumas(150, 140);
}

TEST_F(DesktopCanvasCaptureSessionTest, TheNewestFramesGoOutOnceTheEncoderLetsABufferGo) {
    make(twoMonitors);
    start();
    // Holding starts before the first frame, so that every canvas buffer sent from here on stays
    // in use.
    recorder.hold(true);
    // Both displays bring a frame while the ticker waits for the next allowance.
    for (int i = 0; i < 3; ++i) {
        stream(1)->deliver({60, 128, 128});
        stream(0)->deliver({100 + i, 128, 128});
        settle();
        // The first picture goes out without a wait; each later one has to wait for the next
        // allowance.
        if (i > 0) waitOutInterval();
        ASSERT_TRUE(framesReach(std::size_t(i) + 1));
    }
    // Every canvas buffer is held (by the frames kept here and the source's newest): the
    // newest picture waits, and is not lost when no other frame follows.
    stream(1)->deliver({60, 128, 128});
    stream(0)->deliver({210, 128, 128});
    settle();
    waitOutInterval();
    settle();
    EXPECT_EQ(recorder.count(), 3u);
    // With no buffer free the ticker sleeps another interval and tries again, so this wait
    // succeeds although no new frame has come.
    waitOutInterval();
    settle();
    EXPECT_EQ(recorder.count(), 3u);
    recorder.hold(false);
    waitOutInterval();
    ASSERT_TRUE(framesReach(4));
    // The earlier pictures had lumas 100 to 102, so 210 proves that the waiting picture was sent
    // and not an older one.
    EXPECT_EQ(lumaAt(100, 100), 210);
}

TEST_F(DesktopCanvasCaptureSessionTest, EveryWayOfLosingADisplayGivesUpOnceAndStopsTheCanvas) {
    struct Case {
        std::string name;
        std::function<void(DesktopCanvasCaptureSessionTest&)> lose;
    };
    const std::vector<Case> cases{
        {"a display change notice", [](auto& t) { t.registrar->notify(); }},
        {"a stream that stops on its own", [](auto& t) { t.stream(1)->onUnexpectedStop(); }},
        {"a frame of another size", [](auto& t) { t.stream(0)->deliver(1280, 720, FakeDisplayStream::Colour{16, 128, 128}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(streamsLock);
            // Indexes 0 and 1 have to mean this case's streams, and the reasons must not include
            // those of the case before.
            streams.clear();
            giveUps.clear();
        }
        make(twoMonitors);
        start();
        // The recorder keeps counting over all cases, so each one measures from where the last
        // ended.
        const auto before = recorder.count();
        stream(0)->deliver();
        stream(1)->deliver();
        ASSERT_TRUE(framesReach(before + 1));

        c.lose(*this);
        // Polled, because the loss may be handled on the session's strand after the call that
        // caused it has returned.
        ASSERT_TRUE(eventually([&] { return !canvas->isValid(); }));
        // Later notices change nothing: the canvas gives up once.
        registrar->notify();
        stream(0)->onUnexpectedStop();
        EXPECT_EQ(gaveUp(), std::vector<std::string>{"desktop_changed"});
        bool ran = false;
        // The step must be skipped altogether, not run and then reported as failed.
        EXPECT_FALSE(canvas->performIfValid([&] { ran = true; }));
        EXPECT_FALSE(ran);
        // The ticker ends at its next wake-up; nothing more is pushed.
        const auto after = recorder.count();
        stream(0)->deliver();
        sleeper.advance(interval);
        // No sleep pending means that the ticker has ended. The second delivery and the longer
        // advance then show that nothing wakes it again.
        EXPECT_TRUE(eventually([&] { return sleeper.pendingCount(interval) == 0; }));
        stream(1)->deliver();
        sleeper.advance(interval * 5);
        settle();
        EXPECT_EQ(recorder.count(), after);
        // The next round replaces `canvas`, and the destructor stops only the last one.
        loop.await(canvas->stop());
    }
}

TEST_F(DesktopCanvasCaptureSessionTest, AStreamThatCannotStartStopsTheWholeCanvas) {
    // The second display fails, so there is already a stream for the first that has to be cleaned
    // up.
    failingDisplay = 2;
    make(twoMonitors);
    EXPECT_THROW(start(), CaptureStreamError);
    // A failed start is reported twice over: the caller gets the stream's own error, and the
    // give-up callback runs too.
    EXPECT_EQ(gaveUp(), std::vector<std::string>{"desktop_changed"});
    // The stream that refused to start is stopped as well, not only the one that could run.
    EXPECT_TRUE(stream(0)->stopped && stream(1)->stopped);
    EXPECT_EQ(registrar->registered(), 0u);
    EXPECT_EQ(loop.await(canvas->stoppedCaptureCount()), 0);
}

TEST_F(DesktopCanvasCaptureSessionTest, ADisplayChangeThatCannotBeWatchedEndsTheStart) {
    // Any status but zero makes the registrar refuse the relay.
    registrar->status = 2;
    make(twoMonitors);
    try {
        start();
        ADD_FAILURE() << "started";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.reason(), "desktop_observer");
    }
    EXPECT_EQ(gaveUp(), std::vector<std::string>{"desktop_changed"});
    // Displays are watched before any stream is made, so a refusal here leaves no stream to stop.
    EXPECT_TRUE(streams.empty());
}

TEST_F(DesktopCanvasCaptureSessionTest, StartsOnceStopsOnceAndNeverAfterStop) {
    make(twoMonitors);
    start();
    // A second start returns quietly and makes no further streams or registrations.
    start();
    EXPECT_EQ(streams.size(), 2u);
    EXPECT_EQ(registrar->registrations, 1);
    EXPECT_EQ(loop.await(canvas->stoppedCaptureCount()), 3);  // two pictures and the main display's sound
    loop.await(canvas->stop());
    loop.await(canvas->stop());
    // The count is of captures still open: 2 for the main display and 1 for the other while
    // running, none after the stop.
    EXPECT_EQ(loop.await(canvas->stoppedCaptureCount()), 0);
    EXPECT_EQ(registrar->registered(), 0u);
    EXPECT_FALSE(canvas->isValid());
    // Starting after a stop does not throw; it just leaves everything as it is.
    start();
    EXPECT_EQ(streams.size(), 2u);
    EXPECT_TRUE(gaveUp().empty()) << "a stop is not a give-up";
}

TEST_F(DesktopCanvasCaptureSessionTest, TheCurtainExclusionWaitsForEveryDisplayAndEndsWithTheCanvas) {
    make(twoMonitors, canvasPolicy(), true);
    start();
    // Unknown until frames prove what is being captured: with none, and with only one display's,
    // there is no answer yet.
    EXPECT_EQ(loop.await(canvas->curtainCaptureExclusion()), std::nullopt);
    stream(0)->deliver();
    settle();
    EXPECT_EQ(loop.await(canvas->curtainCaptureExclusion()), std::nullopt);
    stream(1)->deliver();
    ASSERT_TRUE(framesReach(1));
    // Names the session and both displays, once each has delivered a frame.
    EXPECT_EQ(loop.await(canvas->curtainCaptureExclusion()), (CurtainCaptureExclusion{session, {1, 2}}));
    loop.await(canvas->stop());
    EXPECT_EQ(loop.await(canvas->curtainCaptureExclusion()), std::nullopt);
}

TEST_F(DesktopCanvasCaptureSessionTest, NoCurtainExclusionWhenTheHostIsNotLeftOut) {
    // The deliveries match those of the test above, so the last argument alone makes the
    // difference.
    make(twoMonitors, canvasPolicy(), false);
    start();
    stream(0)->deliver();
    stream(1)->deliver();
    ASSERT_TRUE(framesReach(1));
    EXPECT_EQ(loop.await(canvas->curtainCaptureExclusion()), std::nullopt);
}

TEST_F(DesktopCanvasCaptureSessionTest, ReadinessListsEveryDisplayEvenWhenLocked) {
    // The main display is listed second and has the lower number, so the order expected below is
    // the canvas's and not that of the input. 2880 pixels over 1440 points give the scale of 2.
    make({CaptureDisplay{5, 2880, 1800, false, DesktopRect{1440, 0, 1440, 900}},
          CaptureDisplay{1, 2880, 1800, true, DesktopRect{0, 0, 1440, 900}}});
    start();
    // No frame has been delivered, so readiness does not depend on the pictures.
    auto snapshot = loop.await(canvas->displayReadiness());
    ASSERT_EQ(snapshot.displays.size(), 2u);
    EXPECT_EQ(snapshot.displays[0].name, "Display 1");
    EXPECT_EQ(snapshot.displays[1].name, "Display 5");
    EXPECT_EQ(snapshot.displays[0].scaleFactor, 2.0);
    EXPECT_EQ(snapshot.displays[1].pointsWidth, 1440);
    EXPECT_EQ(snapshot.activeDisplayID, 1u);
    EXPECT_EQ(snapshot.presence, DisplayPresence::present(2));
    EXPECT_EQ(snapshot.readiness, DisplayReadiness::ready(1, snapshot.displays));

    // Changed while the canvas runs: the next question has to see it without a restart. Only the
    // readiness changes; the displays and the active one are still listed.
    locked = true;
    snapshot = loop.await(canvas->displayReadiness());
    EXPECT_EQ(snapshot.readiness, DisplayReadiness::locked());
    EXPECT_EQ(snapshot.displays.size(), 2u);
    EXPECT_EQ(snapshot.activeDisplayID, 1u);

    // A canvas already shows every display, so it refuses to switch to one of them and makes no
    // further canvas.
    EXPECT_EQ(loop.await(canvas->switchDisplay(5)), DisplaySwitchOutcome::notRunning());
    EXPECT_EQ(loop.await(canvas->makeDesktopCanvasSession(session)), nullptr);
}

TEST_F(DesktopCanvasCaptureSessionTest, InvalidateRunsItsStepUnderTheLockAndForGood) {
    make(twoMonitors);
    start();
    // Starts as true, so a step that never ran would fail the check. The step has to find the
    // canvas already invalid, which means that validity ends before it runs.
    bool sawValid = true;
    canvas->invalidate([&] { sawValid = canvas->isValid(); });
    EXPECT_FALSE(sawValid);
    EXPECT_FALSE(canvas->performIfValid([] {}));
    EXPECT_TRUE(gaveUp().empty()) << "an invalidation by the session is not a give-up";
}

}  // namespace
}  // namespace velto::host
