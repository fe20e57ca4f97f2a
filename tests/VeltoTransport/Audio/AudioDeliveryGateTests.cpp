/*
 * Checks a gate that limits how many audio buffers may wait for delivery and refuses those from
 * before a restart. Two tests step through its counting on one thread; the others run it under
 * load through Pipeline, where capture threads take a slot and queue a buffer's generation, and
 * one delivery thread takes it out and gives the slot back. The totals are compared after all
 * threads are joined.
 */
#include "VeltoTransport/Audio/AudioDeliveryGate.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using velto::transport::AudioDeliveryGate;

TEST(AudioDeliveryGate, BoundsPendingAndCountsDrops) {
    AudioDeliveryGate gate(10);
    const auto g = gate.currentGeneration();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate.tryEnqueue(g));
    EXPECT_FALSE(gate.tryEnqueue(g));
    EXPECT_EQ(gate.droppedCount(), 1);
    EXPECT_EQ(gate.pendingCount(), 10);
    // Beginning a delivery frees a slot: 10 falls to 9, and the next enqueue brings it back to 10.
    EXPECT_TRUE(gate.beginDelivery(g));
    EXPECT_TRUE(gate.tryEnqueue(g));
    EXPECT_EQ(gate.pendingCount(), 10);
}

TEST(AudioDeliveryGate, StaleGenerationIsRefusedButStillFreesItsSlot) {
    AudioDeliveryGate gate(10);
    const auto old = gate.currentGeneration();
    ASSERT_TRUE(gate.tryEnqueue(old));
    EXPECT_EQ(gate.advanceGeneration(), old + 1);
    EXPECT_FALSE(gate.isCurrent(old));
    EXPECT_FALSE(gate.tryEnqueue(old));
    EXPECT_EQ(gate.droppedCount(), 0);  // stale, not dropped
    // The false result only says not to play the buffer; its slot is released all the same, or
    // restarts would use up the limit.
    EXPECT_FALSE(gate.beginDelivery(old));
    EXPECT_EQ(gate.pendingCount(), 0);
    EXPECT_TRUE(gate.beginDelivery(old + 1));  // nothing pending: stays at 0
    EXPECT_TRUE(gate.isCurrent(old + 1));
    EXPECT_EQ(gate.pendingCount(), 0);
    EXPECT_THROW(AudioDeliveryGate(0), std::invalid_argument);
}

namespace {

// Capture threads enqueue into a delivery queue that one thread drains, as a capture pipeline
// does; optionally another thread restarts the capture (advances the generation) meanwhile.
struct Pipeline {
    AudioDeliveryGate gate{10};
    // Guards queue, largestQueue and producersDone. The tallies are atomic because they change
    // outside it.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::uint64_t> queue;
    std::size_t largestQueue = 0;
    bool producersDone = false;
    std::atomic<std::int64_t> attempts{0}, enqueued{0}, delivered{0}, pushed{0};

    void capture(int buffers) {
        for (int i = 0; i < buffers; ++i) {
            // Read once and carried with the buffer. A restart between this read and tryEnqueue
            // makes it stale, so the attempt is refused without counting as a drop.
            const auto generation = gate.currentGeneration();
            ++attempts;
            if (!gate.tryEnqueue(generation)) continue;
            ++enqueued;
            std::lock_guard lock(mutex);
            queue.push_back(generation);
            // A slot is taken before the push and returned after the pop, so the queue can never
            // outgrow the gate's 10.
            largestQueue = std::max(largestQueue, queue.size());
            ready.notify_one();
        }
    }

    void deliver() {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty() || producersDone; });
            // Empty after the wait means the producers are done; buffers still queued at that
            // point are delivered first.
            if (queue.empty()) return;
            const auto generation = queue.front();
            queue.pop_front();
            lock.unlock();
            ++delivered;
            if (gate.beginDelivery(generation)) ++pushed;
        }
    }

    void run(int producers, int buffersEach, int restarts) {
        std::thread delivery([&] { deliver(); });
        std::vector<std::thread> captures;
        for (int p = 0; p < producers; ++p) captures.emplace_back([&] { capture(buffersEach); });
        std::thread restarter([&] {
            for (int r = 0; r < restarts; ++r) {
                gate.advanceGeneration();
                std::this_thread::yield();
            }
        });
        for (auto& t : captures) t.join();
        restarter.join();
        {
            // Set only after the captures are joined, or delivery could leave early, and under the
            // lock, or it could miss the wake-up.
            std::lock_guard lock(mutex);
            producersDone = true;
        }
        ready.notify_all();
        delivery.join();
    }
};

}  // namespace

TEST(AudioDeliveryGate, ConcurrentCaptureAndDeliveryKeepTheBound) {
    Pipeline pipeline;
    pipeline.run(3, 20000, 0);
    EXPECT_LE(pipeline.largestQueue, 10u);
    EXPECT_EQ(pipeline.gate.pendingCount(), 0);
    // 3 times 20000 attempts, each either queued or dropped.
    EXPECT_EQ(pipeline.enqueued + pipeline.gate.droppedCount(), pipeline.attempts);
    EXPECT_EQ(pipeline.delivered, pipeline.enqueued);
    EXPECT_EQ(pipeline.pushed, pipeline.enqueued);  // one generation: nothing stale
}

TEST(AudioDeliveryGate, ConcurrentRestartsDropStaleBuffersAndFreeEverySlot) {
    Pipeline pipeline;
    pipeline.run(3, 20000, 5000);
    EXPECT_LE(pipeline.largestQueue, 10u);
    EXPECT_EQ(pipeline.gate.pendingCount(), 0);
    EXPECT_EQ(pipeline.delivered, pipeline.enqueued);
    EXPECT_LE(pipeline.pushed, pipeline.delivered);
    // Not equal here: attempts refused as stale are in neither count.
    EXPECT_LE(pipeline.enqueued + pipeline.gate.droppedCount(), pipeline.attempts);
    // Counting starts at 0, so 5000 restarts end at 5000 and 4999 is the newest stale one.
    EXPECT_EQ(pipeline.gate.currentGeneration(), 5000u);
    // After the last restart an old generation can neither enqueue nor count a drop.
    const auto dropped = pipeline.gate.droppedCount();
    EXPECT_FALSE(pipeline.gate.tryEnqueue(4999));
    EXPECT_EQ(pipeline.gate.droppedCount(), dropped);
}
