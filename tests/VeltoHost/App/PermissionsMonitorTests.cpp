// The permissions monitor over a probe the test sets: one read at once, one per interval, and
// observers told only of changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "VeltoHost/App/PermissionsMonitor.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;

// Counts the reads it answers.
class CountingProbe final : public PermissionsProbe {
public:
    // Only this getter counts, so `reads` equals the number of passes the monitor makes, provided
    // that a pass asks for screen recording once.
    bool screenRecording() override {
        ++reads;
        return recording;
    }
    bool accessibility() override { return control; }
    bool recording = false;
    bool control = false;
    int reads = 0;
};

class PermissionsMonitorTest : public ::testing::Test {
protected:
    // Runs what the main thread has to do until the monitor's loop sleeps again.
    void tick() {
        // The loop has to be asleep before time moves. This wait doesn't poll the context, so work
        // still queued there must have been run by the caller.
        ASSERT_TRUE(sleeper.waitForSleep(1s)) << "the loop sleeps";
        sleeper.advance(1s);
        // The woken loop runs its read on the main context.
        for (int i = 0; i < 1000 && sleeper.pendingCount(1s) == 0; ++i) {
            // A poll that runs out of work leaves the context stopped, and later polls would then
            // run nothing; restart() clears that. The loop ends as soon as a new 1 s sleep is
            // pending, or after 1000 rounds, so a monitor that never sleeps again cannot hang the
            // test.
            main.poll();
            main.restart();
            std::this_thread::yield();
        }
    }

    // Members are destroyed in reverse order, so the fixture's hold on the monitor goes before the
    // probe, the sleeper and the context it was made with.
    boost::asio::io_context main;
    ManualTaskSleeper sleeper;
    std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
    std::shared_ptr<PermissionsMonitor> monitor = PermissionsMonitor::make(main.get_executor(), probe, sleeper);
};

TEST_F(PermissionsMonitorTest, ReadsAtOnceThenEveryIntervalAndTellsOnlyChanges) {
    EXPECT_FALSE(monitor->screenRecording());
    EXPECT_FALSE(monitor->accessibility());
    EXPECT_EQ(probe->reads, 0) << "creating reads nothing";
    int notified = 0;
    monitor->addObserver([&] { ++notified; });
    // Set before polling starts, so the first read already differs from the initial false and
    // accounts for the first notification.
    probe->recording = true;
    monitor->startPolling(1s);
    EXPECT_EQ(probe->reads, 1) << "current when startPolling returns";
    EXPECT_TRUE(monitor->screenRecording());
    EXPECT_EQ(notified, 1);

    // Brings the loop to its first sleep, which tick() waits for without polling.
    main.poll();
    main.restart();
    tick();
    EXPECT_EQ(probe->reads, 2);
    EXPECT_EQ(notified, 1) << "nothing new";

    probe->control = true;
    tick();
    EXPECT_TRUE(monitor->accessibility()) << "within one interval";
    EXPECT_EQ(notified, 2);
}

TEST_F(PermissionsMonitorTest, StartingTwiceLeavesOneLoop) {
    monitor->startPolling(1s);
    monitor->startPolling(1s);
    main.poll();
    main.restart();
    ASSERT_TRUE(sleeper.waitForSleep(1s));
    // Sampled after both starts, so the check holds whether or not the second start reads too.
    int before = probe->reads;
    sleeper.advance(1s);
    // Polls a fixed 100 times instead of stopping at the first read, which gives a second loop the
    // chance to show itself.
    for (int i = 0; i < 100; ++i) {
        main.poll();
        main.restart();
    }
    EXPECT_EQ(probe->reads, before + 1) << "one read per interval";
}

TEST_F(PermissionsMonitorTest, TheLoopEndsWithTheMonitor) {
    monitor->startPolling(1s);
    main.poll();
    main.restart();
    ASSERT_TRUE(sleeper.waitForSleep(1s));
    std::weak_ptr<PermissionsMonitor> weak = monitor;
    // Drops the fixture's reference; the weak pointer expires only if nobody else still owns the
    // monitor.
    monitor.reset();
    EXPECT_TRUE(weak.expired()) << "the loop holds the monitor only weakly";
    // Wakes the orphaned loop. The count stays at 1, the read made by startPolling.
    sleeper.advance(1s);
    main.poll();
    EXPECT_EQ(probe->reads, 1);
}


// A probe whose answer comes later, told from another thread, as mutter's does.
class LateProbe final : public PermissionsProbe {
public:
    // Before the answer both getters say false, the same as a refusal; only settled() tells the
    // two apart.
    bool screenRecording() override { return answered && recording; }
    bool accessibility() override { return answered && control; }
    bool settled() const override { return answered; }
    void setChangeHandler(std::function<void()> handler) override { onChange = std::move(handler); }
    // The values are written before the atomic flag, so a thread that sees `answered` also sees
    // them. The handler must be set by then, since calling an empty std::function throws. The join
    // means the handler has returned when answer() does.
    void answer(bool bothGranted) {
        recording = control = bothGranted;
        answered = true;
        std::thread([this] { onChange(); }).join();
    }
    std::atomic<bool> answered = false;
    bool recording = false;
    bool control = false;
    std::function<void()> onChange;
};

// The launch's choice of the setup window waits for the first answer, which is published as it
// lands, not at the next tick.
TEST(PermissionsMonitorLateAnswerTest, AnAnswerIsPublishedAsItLandsAndSettlesTheWaitingSteps) {
    // The refusal matters as much as the grant: the published values stay false, yet the waiting
    // step must still run.
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "both granted" : "neither granted");
        boost::asio::io_context main;
        ManualTaskSleeper sleeper;
        auto probe = std::make_shared<LateProbe>();
        auto monitor = PermissionsMonitor::make(main.get_executor(), probe, sleeper);
        monitor->startPolling(1s);
        std::vector<bool> stepsSaw;
        monitor->whenSettled([&] { stepsSaw.push_back(monitor->screenRecording()); });
        main.poll();
        main.restart();
        EXPECT_TRUE(stepsSaw.empty()) << "nothing is known yet";

        probe->answer(granted);
        // The sleeper is not advanced, so what is published here comes from the handler and not
        // from the polling loop.
        main.poll();
        main.restart();
        EXPECT_EQ(monitor->screenRecording(), granted) << "published before the next tick";
        EXPECT_EQ(monitor->accessibility(), granted);
        EXPECT_EQ(stepsSaw, std::vector<bool>{granted}) << "the waiting step ran once, with the answer";

        // No poll follows, so the second entry can only have been added inside this call.
        monitor->whenSettled([&] { stepsSaw.push_back(monitor->screenRecording()); });
        EXPECT_EQ(stepsSaw.size(), 2u) << "once settled, a step runs at once";
    }
}

}  // namespace
}  // namespace velto::host
