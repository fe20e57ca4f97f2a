/*
 * Runs a real monitor on two engine loops and checks which verdicts it publishes and which of them
 * it logs. The test scripts what the monitor's two sources return and releases one tick at a time
 * by moving a manual clock by two seconds. Verdicts reach the test through an observer on the
 * diagnostics and log records through a replaced sink, both guarded by one mutex because they
 * arrive on other threads. Each tick publishes a verdict, but a log line appears only when the
 * verdict has changed.
 */
#include "VeltoHost/Diagnostics/VideoPathMonitor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Diagnostics/HostDiagnostics.h"
#include "support/EngineLoop.h"

using namespace velto;
using namespace velto::host;
using namespace std::chrono_literals;

namespace {

// What the two sources answer at one tick. An empty sample stands for a capture that is not
// running.
struct Tick {
    std::optional<VideoPathSample> sample;
    VideoPathMonitor::OutputSize size;
};

VideoPathSample h264(std::int64_t w, std::int64_t h) { return {"video/H264", "x264", w, h, 30}; }
VideoPathSample vp8(std::int64_t w, std::int64_t h) { return {"video/VP8", "x264", w, h, 30}; }

// Runs a monitor on engine threads with hand-driven ticks, and records what reaches the
// diagnostics and the "video" log.
struct MonitorFixture : ::testing::Test {
    EngineLoop main;
    EngineLoop worker;
    HostDiagnostics diagnostics;
    const UUID sessionID = UUID::random();
    ManualTaskSleeper sleeper;
    std::deque<Tick> script;  // read on the worker, written before each tick is released

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VideoPathVerdict> published;
    std::vector<LogRecord> logged;
    Log::Sink previousSink;

    void SetUp() override {
        previousSink = Log::setSink([this](const LogRecord& record) {
            if (record.category != "video") return;
            std::lock_guard lock(mutex);
            logged.push_back(record);
        });
        // Awaited on the main loop so that the observer is in place before start(), otherwise the
        // first verdict could be missed.
        main.await(asio_on_main([this] {
            diagnostics.addObserver(HostDiagnostics::Table::videoPath, [this] {
                std::lock_guard lock(mutex);
                published.push_back(diagnostics.videoPath().at(sessionID));
                changed.notify_all();
            });
        }));
    }
    // The sink is global and captures this fixture, so it has to be put back before the fixture is
    // destroyed.
    void TearDown() override { Log::setSink(previousSink); }

    static boost::asio::awaitable<void> asio_on_main(std::function<void()> body) {
        body();
        co_return;
    }

    std::unique_ptr<VideoPathMonitor> start() {
        VideoPathMonitor::Sources sources{
            [this]() -> boost::asio::awaitable<std::optional<VideoPathSample>> { co_return script.front().sample; },
            [this]() -> boost::asio::awaitable<VideoPathMonitor::OutputSize> {
                // This source removes the tick, while the sample source only looks at it. It works
                // because the monitor asks for the sample first and the size second, once each per
                // tick. In the other order the sample would come from the following tick.
                auto size = script.front().size;
                script.pop_front();
                co_return size;
            },
        };
        VideoPathMonitor::Options options;
        options.sleeper = &sleeper;
        return std::make_unique<VideoPathMonitor>(sessionID, sources, diagnostics, main.executor(), worker.executor(),
                                                  options);
    }

    // Waits until `count` verdicts were published.
    std::vector<VideoPathVerdict> waitForPublished(std::size_t count) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return published.size() >= count; }));
        // Returns a copy made under the lock. After a timeout it holds fewer than count verdicts,
        // so callers check the size before they index.
        return published;
    }

    void runTicks(std::vector<Tick> ticksToRun) {
        // The verdict published at the start uses no tick, so it is awaited first and the ticks
        // are counted on top of it.
        auto before = waitForPublished(1).size();
        for (auto& tick : ticksToRun) {
            // The tick has to be in the script before the clock moves, since the woken monitor
            // reads the front at once. Waiting for its verdict before the next push keeps the test
            // and the worker from touching the script at the same time.
            script.push_back(tick);
            ASSERT_TRUE(sleeper.waitForSleep(2s));
            sleeper.advance(2s);
            waitForPublished(++before);
        }
    }

    std::vector<LogLevel> loggedLevels() {
        std::lock_guard lock(mutex);
        std::vector<LogLevel> levels;
        for (const auto& record : logged) levels.push_back(record.level);
        return levels;
    }
};

}  // namespace

TEST_F(MonitorFixture, LogsEachChangeOfVerdictAtItsLevel) {
    auto monitor = start();
    runTicks({
        {std::nullopt, {0, 0}},           // capture not running: pending, which is no change
        {h264(1920, 1080), {1920, 1080}},  // the size differs from the last tick's: pending
        {h264(1920, 1080), {1920, 1080}},
        {vp8(1920, 1080), {1920, 1080}},
        {vp8(1920, 1080), {1920, 1080}},  // the same fault again: no line
        {h264(1920, 1080), {1920, 1080}},
    });
    main.await(monitor->stop());
    auto verdicts = waitForPublished(7);
    // One verdict from the start and six from the ticks.
    ASSERT_EQ(verdicts.size(), 7u);
    EXPECT_TRUE(verdicts[0].isPending()) << "pending as soon as the monitor starts";
    EXPECT_TRUE(verdicts[1].isPending());
    EXPECT_TRUE(verdicts[2].isPending());
    EXPECT_TRUE(verdicts[3].isHealthy());
    EXPECT_TRUE(verdicts[4].asFaulted());
    EXPECT_TRUE(verdicts[6].isHealthy());
    // Seven verdicts give three lines: healthy, faulted, healthy. The pending ones at the start
    // are no change, and the repeated fault is published but not logged again.
    EXPECT_EQ(loggedLevels(), (std::vector<LogLevel>{LogLevel::info, LogLevel::fault, LogLevel::info}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged[0].message, "video path impl=x264 mime=video/H264 encoded=1920x1080 capture=1920x1080 "
                                 "Video: H.264 software (x264)");
}

// A client that offers no H.264 gets VP8 by the host's own choice: said at a normal level.
TEST_F(MonitorFixture, VP8ForAClientWithoutH264IsToldAtInfoLevel) {
    auto monitor = start();
    auto chosen = vp8(1920, 1080);
    // This flag alone makes the difference: the same VP8 sample without it is a fault in the test
    // above.
    chosen.peerOffersH264 = false;
    runTicks({{chosen, {1920, 1080}}});
    main.await(monitor->stop());
    auto verdicts = waitForPublished(2);
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[1], VideoPathVerdict::otherCodec("VP8"));
    EXPECT_EQ(loggedLevels(), (std::vector<LogLevel>{LogLevel::info}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(logged[0].message, "video path impl=x264 mime=video/VP8 encoded=1920x1080 capture=1920x1080 "
                                 "Video: VP8, the device offers no H.264");
}

// The first tick has no earlier size to differ from and is healthy at once. The second goes from
// 1280x720 to 1920.5x1080.5 and is pending, and the third repeats that size and is judged again.
TEST_F(MonitorFixture, ASizeChangeIsPendingUntilTheSizeHolds) {
    auto monitor = start();
    runTicks({
        {h264(1280, 720), {1280, 720}},
        {h264(1280, 720), {1920.5, 1080.5}},
        {h264(1920, 1080), {1920.5, 1080.5}},
    });
    main.await(monitor->stop());
    auto verdicts = waitForPublished(4);
    EXPECT_TRUE(verdicts[1].isHealthy());
    EXPECT_TRUE(verdicts[2].isPending()) << "the size differs from the previous tick";
    EXPECT_TRUE(verdicts[3].isHealthy()) << "fractions are dropped: 1920x1080";
}

TEST_F(MonitorFixture, StoppingDuringASleepEndsWithoutAnotherUpdate) {
    auto monitor = start();
    waitForPublished(1);
    // Makes sure that the stop arrives while the monitor sleeps and not before it has got that
    // far.
    ASSERT_TRUE(sleeper.waitForSleep(2s));
    main.await(monitor->stop());
    EXPECT_TRUE(monitor->isFinished());
    // A second stop must return as well, although the monitor has already finished.
    main.await(monitor->stop());
    // The stop has to cancel the sleep itself. A sleep left behind would be woken by the advance
    // below and could publish once more.
    EXPECT_EQ(sleeper.pendingCount(2s), 0u);
    sleeper.advance(2s);
    // Empty tasks on both loops give work queued there a chance to run before the counts are read.
    main.await(asio_on_main([] {}));
    worker.await(asio_on_main([] {}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(published.size(), 1u);
    EXPECT_TRUE(logged.empty());
    // Without a sample the line shows dashes and zeros, so its fields keep their places.
    EXPECT_EQ(VideoPathMonitor::logLine(std::nullopt, 0, 0, VideoPathVerdict::pending()),
              "video path impl=- mime=- encoded=0x0 capture=0x0 Video: starting");
}
