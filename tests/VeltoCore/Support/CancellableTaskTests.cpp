#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/CancellableTask.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits until cancelled and tells, from inside the cancellation, whether it came on `strand`.
template <class Strand>
asio::awaitable<void> waitForCancellation(Strand strand, std::shared_ptr<std::atomic<int>> onStrand) {
    auto initiation = [strand, onStrand](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        slot.assign([strand, onStrand, pending, fired = false](asio::cancellation_type) mutable {
            if (std::exchange(fired, true)) return;
            onStrand->store(strand.running_in_this_thread() ? 1 : 0);
            asio::post(strand, [pending] { (*pending)(); });
        });
    };
    // Each part named first: GCC 12 destroys temporaries made inside a co_await twice.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(waiting);
}

// The shape of the host service's bounded wait, on an executor that turns every dispatch into
// a post, as the main thread does: a timer task whose sleep ends first hands the waiter its
// value and ends; the waiter then cancels the timer and lets go of it. A cancellation handed
// on after the task ended must not reach into anything the task's end freed (AddressSanitizer
// reports the old co_spawn-with-a-signal form of this at once).
TEST(CancellableTaskTest, ACancellationAfterTheTaskEndedReachesNothingOnAnExecutorThatNeverRunsInline) {
    asio::io_context io;
    auto executor = asio::require(io.get_executor(), asio::execution::blocking.never);
    int waits = 0;
    for (int round = 0; round < 500; ++round) {
        auto [done, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
        asio::co_spawn(
            executor,
            [executor, &waits, done = std::move(done), continuation = std::move(continuation)]() mutable
            -> asio::awaitable<void> {
                auto timer = CancellableTask::spawn(executor, [continuation]() mutable -> asio::awaitable<void> {
                    co_await asio::post(asio::use_awaitable);  // the sleep that ends first
                    continuation.yield(0);
                });
                continuation = {};
                co_await done.next(asio::use_awaitable);
                timer->cancel();
                ++waits;
            },
            asio::detached);
        io.run();
        io.restart();
    }
    EXPECT_EQ(waits, 500);
}

// Cancellations from another thread race the task's own end on a pool of two threads: each
// reaches the task on its strand while it runs, or nothing at all.
TEST(CancellableTaskTest, CancellationsFromAnotherThreadReachTheTaskOnItsStrandOrNotAtAll) {
    asio::thread_pool pool(2);
    for (int round = 0; round < 300; ++round) {
        auto strand = asio::make_strand(pool.get_executor());
        auto onStrand = std::make_shared<std::atomic<int>>(-1);
        std::promise<std::exception_ptr> ended;
        auto task = CancellableTask::spawn(
            strand,
            [strand, onStrand, round]() -> asio::awaitable<void> {
                // Every other round the task ends by itself, racing the cancellation.
                if (round % 2 == 0) co_return;
                // Named first: GCC 12 destroys arguments made inside a co_await twice.
                auto waiting = waitForCancellation(strand, onStrand);
                co_await std::move(waiting);
            },
            [&ended](std::exception_ptr error) { ended.set_value(error); });
        task->cancel();
        task->cancel();
        auto end = ended.get_future();
        ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
        end.get();
        EXPECT_TRUE(task->hasEnded());
        EXPECT_NE(onStrand->load(), 0) << "a cancellation ran off the task's strand";
        if (round % 2 == 1) {
            EXPECT_EQ(onStrand->load(), 1);
        }
        task->cancel();  // after the end: reaches nothing
    }
    pool.join();
}

// A task that never waits on anything cancellable still ends, and its end is told once with
// its error.
TEST(CancellableTaskTest, TheEndIsToldOnTheTasksExecutorWithItsError) {
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    std::promise<std::pair<bool, std::exception_ptr>> ended;
    auto task = CancellableTask::spawn(
        strand, []() -> asio::awaitable<void> { throw std::runtime_error("source failed"); co_return; },
        [&ended, strand](std::exception_ptr error) { ended.set_value({strand.running_in_this_thread(), error}); });
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
    auto [onStrand, error] = end.get();
    EXPECT_TRUE(onStrand);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    EXPECT_TRUE(task->hasEnded());
    pool.join();
}

}  // namespace
}  // namespace velto
