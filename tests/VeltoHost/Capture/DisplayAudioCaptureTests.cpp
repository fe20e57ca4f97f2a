/*
 * Checks that captured sound passes only from the stream that is currently wanted, and that a lost
 * stream is replaced. A gate holds a current revision and an accepted one; a buffer is stamped
 * with the revision of its output and passes while all three agree. Refreshing raises the
 * revision, starts a stream for it and then accepts it, and failed starts are repeated after a
 * wait. The tests drive this through a fake backend that can hold or fail starts and a sleeper
 * whose time they advance by hand.
 */
#include "VeltoHost/Capture/DisplayAudioCapture.h"
#include "VeltoHost/Capture/BlockingWork.h"

#include <gtest/gtest.h>

#include "VeltoCore/Support/TaskSleeper.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/VeltoHost/Capture/CaptureTestDoubles.h"

namespace velto::host {
namespace {

using namespace testing;

// Supplies a capture with a fake backend and hand-driven time, and collects the buffers it
// delivers.
class DisplayAudioCaptureTest : public ::testing::Test {
protected:
    // The callbacks keep a plain pointer to this fixture, so a test stops its capture before it
    // ends. Waits between retries go to the manual sleeper and end only when a test advances it or
    // the capture is stopped.
    std::shared_ptr<DisplayAudioCapture> make() {
        return DisplayAudioCapture::make(
            loop.executor(), backend,
            [this](std::shared_ptr<CapturedAudioBuffer> buffer) {
                std::lock_guard guard(mutex);
                delivered.push_back(std::move(buffer));
            },
            [](std::exception_ptr) {}, [this] { return sleep.sleep(1s); });
    }
    // Takes the same lock as the delivery callback, so the list can be read whichever thread
    // delivers.
    std::size_t deliveredCount() {
        std::lock_guard guard(mutex);
        return delivered.size();
    }

    EngineLoop loop;
    ManualTaskSleeper sleep;
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    std::mutex mutex;
    std::vector<std::shared_ptr<CapturedAudioBuffer>> delivered;
};

TEST(DisplayAudioGateTest, OnlyBuffersOfTheAcceptedCurrentRevisionOfThisGatePass) {
    DisplayAudioGate gate;
    DisplayAudioGate other;
    CapturedAudioBuffer buffer;
    gate.stamp(buffer, 0);
    EXPECT_FALSE(gate.accepts(buffer));  // nothing accepted yet

    gate.update([](DisplayAudioGate::Fields& f) {
        f.revision = 3;
        f.accepted = 3;
    });
    gate.stamp(buffer, 3);
    EXPECT_TRUE(gate.accepts(buffer));
    CapturedAudioBuffer foreign;
    other.stamp(foreign, 3);
    // The revision number is 3 in both gates, so the number alone is not enough: a stamp also ties
    // the buffer to its gate.
    EXPECT_FALSE(gate.accepts(foreign));
    // A buffer that was never stamped belongs to no gate.
    EXPECT_FALSE(gate.accepts(CapturedAudioBuffer{}));

    gate.raiseRevision();
    EXPECT_FALSE(gate.accepts(buffer));
    // Accepting the newer revision does not bring back a buffer stamped with 3.
    gate.update([](DisplayAudioGate::Fields& f) { f.accepted = 4; });
    EXPECT_FALSE(gate.accepts(buffer));

    // An output hands on only while its revision is accepted and current.
    auto shared = std::make_shared<DisplayAudioGate>();
    int delivered = 0, failed = 0;
    // The output is bound to revision 1 before the gate has reached it, so neither sound nor a
    // failure may get through yet.
    DisplayAudioOutput output(shared, 1, [&](auto) { ++delivered; }, [&](auto) { ++failed; });
    output.receive(soundBuffer());
    output.streamFailed(nullptr);
    EXPECT_EQ(delivered + failed, 0);
    shared->update([](DisplayAudioGate::Fields& f) {
        f.revision = 1;
        f.accepted = 1;
    });
    output.receive(soundBuffer());
    output.streamFailed(nullptr);
    // The first failure raised the revision to 2 and cleared the accepted one, so this output is
    // already outdated and its second report is dropped.
    output.streamFailed(nullptr);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(shared->fields().revision, 2);
    EXPECT_FALSE(shared->fields().accepted.has_value());
}

TEST_F(DisplayAudioCaptureTest, TwoRefreshesWhileAStreamStartsShareOneRunAndEndOnTheNewest) {
    auto gate = std::make_shared<DisplayAudioGate>();
    // Each stream gets an output bound to the revision it was made for, which is how the test can
    // tell later which refresh a stream served.
    auto lifecycle = DisplayAudioLifecycle::make(loop.executor(), gate, [this, gate](std::int64_t revision) {
        return backend->makeStream(std::make_shared<DisplayAudioOutput>(gate, revision, nullptr, nullptr));
    });
    backend->hold();
    auto first = asio::co_spawn(loop.executor(), lifecycle->refresh(), asio::use_future);
    // The first stream must already be starting, or the later refreshes would not meet a run in
    // progress.
    ASSERT_TRUE(backend->waitForHeldStart());
    auto second = asio::co_spawn(loop.executor(), lifecycle->refresh(), asio::use_future);
    auto third = asio::co_spawn(loop.executor(), lifecycle->refresh(), asio::use_future);
    // Each refresh raises the revision by one. Releasing the start before all three have done so
    // could let the run finish on an older revision.
    ASSERT_TRUE(eventually([&] { return gate->fields().revision == 3; }));
    backend->release();
    first.get();
    second.get();
    third.get();
    auto records = backend->records();
    // One stream for the first refresh and one for the newest: revision 2 never gets its own.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].stopped);
    EXPECT_EQ(records[1].output->revision(), 3);
    EXPECT_TRUE(records[1].started);
    EXPECT_FALSE(records[1].stopped);
    auto f = gate->fields();
    EXPECT_EQ(f.accepted, std::optional<std::int64_t>(3));
    EXPECT_EQ(f.count, std::optional<std::int64_t>(1));

    loop.await(lifecycle->stop());
    EXPECT_EQ(gate->fields().count, std::optional<std::int64_t>(0));
    EXPECT_TRUE(backend->records()[1].stopped);
}

TEST_F(DisplayAudioCaptureTest, AFailedFirstStreamIsRetriedEverySecondUntilOneRuns) {
    backend->failStarts = 3;
    auto capture = make();
    loop.await(capture->start());  // the failure is not thrown
    // The recovery asks once more at once, then every second.
    ASSERT_TRUE(sleep.waitForSleep(1s));
    // The first start and the immediate retry have failed. With three failures set, the third
    // stream fails too and the fourth runs.
    EXPECT_EQ(backend->records().size(), 2u);
    EXPECT_EQ(deliveredCount(), 0u);
    sleep.advance(1s);
    ASSERT_TRUE(eventually([&] { return backend->records().size() == 3; }));
    ASSERT_TRUE(sleep.waitForSleep(1s));
    sleep.advance(1s);
    // Waits for the gate and not for a fourth record, because a record also exists for a start
    // that failed.
    ASSERT_TRUE(eventually([&] {
        auto f = capture->gate()->fields();
        return f.accepted && *f.accepted == f.revision;
    }));
    EXPECT_EQ(backend->records().size(), 4u);

    backend->records().back().output->receive(soundBuffer());
    EXPECT_EQ(deliveredCount(), 1u);
    EXPECT_TRUE(capture->gate()->accepts(*delivered.back()));
    loop.await(capture->stop());
    EXPECT_EQ(capture->gate()->fields().count, std::optional<std::int64_t>(0));
}

TEST_F(DisplayAudioCaptureTest, StopDuringTheRetryWaitEndsItWithoutAnotherStream) {
    // More failures than the test can use up, so the recovery is still waiting when stop() comes.
    backend->failStarts = 100;
    auto capture = make();
    loop.await(capture->start());
    ASSERT_TRUE(sleep.waitForSleep(1s));
    loop.await(capture->stop());
    // The wait was cancelled, not left to run out: time is never advanced here.
    EXPECT_EQ(sleep.pendingCount(1s), 0u);
    EXPECT_EQ(backend->records().size(), 2u);
}

TEST_F(DisplayAudioCaptureTest, AChangeOfSourcesRefusesTheOldStreamAndAcceptsOnlyTheNewOne) {
    auto capture = make();
    loop.await(capture->start());
    auto old = backend->records().at(0).output;
    auto early = soundBuffer();
    old->receive(early);
    ASSERT_EQ(deliveredCount(), 1u);

    // Holds the new stream's start, which leaves a period with no accepted stream in which the old
    // one can be tried.
    backend->hold();
    backend->changeApplications();
    EXPECT_FALSE(capture->gate()->accepts(*early));  // at once, before a new stream exists
    old->receive(soundBuffer());
    EXPECT_EQ(deliveredCount(), 1u);
    backend->release();
    ASSERT_TRUE(eventually([&] {
        auto f = capture->gate()->fields();
        // Two records alone would not do, since the second stream may exist before its revision is
        // accepted.
        return backend->records().size() == 2 && f.accepted && *f.accepted == f.revision;
    }));
    auto fresh = backend->records().at(1).output;
    fresh->receive(soundBuffer());
    old->receive(soundBuffer());
    // The early buffer and the fresh one. The old output's sound was refused both before and after
    // the replacement.
    EXPECT_EQ(deliveredCount(), 2u);
    EXPECT_TRUE(backend->records().at(0).stopped);
    loop.await(capture->stop());
}

TEST_F(DisplayAudioCaptureTest, AFailedStopEndsTheRecoveryAndStaysVisible) {
    auto capture = make();
    loop.await(capture->start());
    // Set only after the start, so the failure hits the stop of the old stream during the change
    // of sources.
    backend->failStops = true;
    backend->changeApplications();
    ASSERT_TRUE(eventually([&] { return capture->gate()->fields().stopFailed; }));
    EXPECT_EQ(sleep.pendingCount(1s), 0u);
    // No second stream is opened beside one that could not be stopped, and no retry is waiting
    // either.
    EXPECT_EQ(backend->records().size(), 1u);
    loop.await(capture->stop());
    // A later stop() does not clear the mark.
    EXPECT_TRUE(capture->gate()->fields().stopFailed);
}

}  // namespace
}  // namespace velto::host
