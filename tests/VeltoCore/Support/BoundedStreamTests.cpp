/*
 * Exercises a bounded stream whose producer side, the continuation, yields values and whose
 * consumer side takes them by polling, blocking, callback or coroutine. The tests cover what
 * happens when the buffer is full, how a refused producer learns of room, and how the stream ends.
 * An end from the producer side lets buffered values out first, and the first end is the one that
 * counts. Termination is reported as finished or cancelled, depending on which side ended the
 * stream.
 */
#include "VeltoCore/Support/BoundedStream.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using velto::BoundedStream;
using velto::StreamBuffering;
using velto::StreamTermination;
using velto::StreamYieldResult;

namespace {

// Stops at the first empty take, which means that nothing is waiting now, not that the stream has
// ended.
template <class T>
std::vector<T> drain(BoundedStream<T>& stream) {
    std::vector<T> values;
    while (auto value = stream.tryNext()) values.push_back(*value);
    return values;
}

}  // namespace

// Yields a, b and c into room for two. keepNewest pushes out "a" and stores "c", yet also answers
// dropped: the result says that a value was lost, not which one.
TEST(BoundedStream, BufferingPoliciesWhenFull) {
    struct Case {
        StreamBuffering buffering;
        StreamYieldResult third;
        std::vector<std::string> kept;
        bool valueStaysWithProducer;
    };
    const std::vector<Case> cases = {
        {StreamBuffering::keepNewest(2), StreamYieldResult::dropped, {"b", "c"}, false},
        {StreamBuffering::keepOldest(2), StreamYieldResult::dropped, {"a", "b"}, true},
        {StreamBuffering::refuseWhenFull(2), StreamYieldResult::refused, {"a", "b"}, true},
    };
    for (const auto& c : cases) {
        auto [stream, continuation] = BoundedStream<std::string>::make(c.buffering);
        EXPECT_EQ(continuation.yield(std::string("a")), StreamYieldResult::enqueued);
        EXPECT_EQ(continuation.yield(std::string("b")), StreamYieldResult::enqueued);
        std::string third = "c";
        EXPECT_EQ(continuation.yield(std::move(third)), c.third);
        // std::move is only a cast, so a yield that does not store the value must leave the string
        // intact for the producer to use again.
        if (c.valueStaysWithProducer) {
            EXPECT_EQ(third, "c");
        }
        EXPECT_EQ(stream.bufferedCount(), 2u);
        EXPECT_EQ(drain(stream), c.kept);
    }
}

// A producer refused by a full buffer is told when there is room again: once, at the first
// take that makes room (a take by each way of taking), at once when there is room already, and
// when the stream ends.
TEST(BoundedStream, ARefusedProducerIsToldWhenThereIsRoom) {
    struct Case {
        std::string take;
        std::function<void(BoundedStream<int>&)> takeOne;
    };
    const std::vector<Case> cases = {
        {"tryNext", [](BoundedStream<int>& s) { EXPECT_EQ(s.tryNext(), 1); }},
        {"waitNext", [](BoundedStream<int>& s) { EXPECT_EQ(s.waitNext(), 1); }},
        {"next", [](BoundedStream<int>& s) {
             // A local io_context is enough, since a value is already waiting and run returns once
             // the coroutine has taken it.
             asio::io_context io;
             std::optional<int> got;
             asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await s.next(); }, asio::detached);
             io.run();
             EXPECT_EQ(got, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.take);
        auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::refuseWhenFull(2));
        continuation.yield(1);
        continuation.yield(2);
        ASSERT_EQ(continuation.yield(3), StreamYieldResult::refused);
        int told = 0;
        // The buffer is still full, so registering must not call back yet.
        continuation.setOnRoom([&] { ++told; });
        EXPECT_EQ(told, 0);
        c.takeOne(stream);
        EXPECT_EQ(told, 1);
        // The buffer goes from {2} to {2, 3}. Taking 2 makes room a second time, but the callback
        // was used up by the first take, so told stays at 1.
        EXPECT_EQ(continuation.yield(3), StreamYieldResult::enqueued);
        EXPECT_EQ(stream.tryNext(), 2);
        EXPECT_EQ(told, 1) << "told once";
        // Only 3 is left in a buffer for two, so this callback fires during registration.
        continuation.setOnRoom([&] { ++told; });
        EXPECT_EQ(told, 2) << "room already";
    }
    // The buffer never gets room here; the callback comes from the cancel, so a refused producer
    // is not left waiting on a stream that is over.
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::refuseWhenFull(1));
    continuation.yield(1);
    bool told = false;
    continuation.setOnRoom([&] { told = true; });
    stream.cancel();
    EXPECT_TRUE(told) << "the end";
}

TEST(BoundedStream, FinishDeliversWhatWaitsThenEnds) {
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(8));
    std::vector<StreamTermination> terminations;
    continuation.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
    continuation.yield(1);
    continuation.yield(2);
    continuation.finish();
    // The second finish must not report again; the list of terminations below holds a single
    // entry.
    continuation.finish();
    EXPECT_EQ(continuation.yield(3), StreamYieldResult::terminated);
    // Finished but not drained: 1 and 2 are still buffered, and isDrained turns true only after
    // they are taken.
    EXPECT_FALSE(stream.isDrained());
    EXPECT_EQ(stream.waitNext(), 1);
    EXPECT_EQ(stream.waitNext(), 2);
    EXPECT_EQ(stream.waitNext(), std::nullopt);
    EXPECT_TRUE(stream.isDrained());
    EXPECT_EQ(terminations, std::vector<StreamTermination>{StreamTermination::finished});

    // A handler registered after the end is still told, at once, how the stream ended.
    std::vector<StreamTermination> late;
    continuation.setOnTermination([&](StreamTermination how) { late.push_back(how); });
    EXPECT_EQ(late, std::vector<StreamTermination>{StreamTermination::finished});
}

// Neither block calls finish or cancel. Destroying the last continuation lets 7 out and then ends
// the stream; destroying the consumer ends it as cancelled and makes further yields fail.
TEST(BoundedStream, EndsWhenEitherSideGoesAway) {
    {
        auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
        continuation.yield(7);
        { auto gone = std::move(continuation); }
        EXPECT_EQ(stream.waitNext(), 7);
        EXPECT_EQ(stream.waitNext(), std::nullopt);
    }
    {
        auto made = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
        // A copy, so that a producer is still alive to see the end once made.first has been moved
        // away and destroyed.
        auto continuation = made.second;
        std::vector<StreamTermination> terminations;
        continuation.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
        continuation.yield(1);
        { auto consumer = std::move(made.first); }
        EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);
        EXPECT_TRUE(continuation.isTerminated());
        EXPECT_EQ(terminations, std::vector<StreamTermination>{StreamTermination::cancelled});
    }
}

// The peer's rule: a consumer 1024 events behind gets exactly those 1024 and then the end.
TEST(BoundedStream, KeepOldestConsumerBehind) {
    // Values 0 to 1023 fill the buffer, so 1024 is the one dropped and 1023 the last delivered.
    // The drop itself does not end the stream; the producer does that with finish.
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(1024));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(continuation.yield(i), StreamYieldResult::enqueued);
    EXPECT_EQ(continuation.yield(1024), StreamYieldResult::dropped);
    continuation.finish();
    auto values = drain(stream);
    ASSERT_EQ(values.size(), 1024u);
    EXPECT_EQ(values.back(), 1023);
    EXPECT_TRUE(stream.isDrained());
}

// Two threads push 2000 values each through 16 places, so refusals are to be expected and each
// producer retries until its value is taken. received is touched only by the thread in io.run and
// is read after that returns.
TEST(BoundedStream, CoroutineConsumerReceivesEveryValueFromOtherThreadsInOrder) {
    constexpr int perProducer = 2000;
    auto [stream, continuation] = BoundedStream<std::pair<int, int>>::make(StreamBuffering::refuseWhenFull(16));
    asio::io_context io;
    std::vector<std::pair<int, int>> received;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto value = co_await stream.next()) received.push_back(*value);
            ended = true;
        },
        asio::detached);

    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        // Each producer thread owns its own copy of the continuation, while the original moves
        // into the finisher.
        producers.emplace_back([p, continuation = continuation]() mutable {
            for (int i = 0; i < perProducer; ++i) {
                auto value = std::make_pair(p, i);
                while (continuation.yield(value) == StreamYieldResult::refused) std::this_thread::yield();
            }
        });
    }
    // Joins both producers before finishing; an earlier finish would make their remaining yields
    // return terminated, and those values would be lost.
    std::thread finisher([&, c = std::move(continuation)]() mutable {
        for (auto& t : producers) t.join();
        c.finish();
    });
    io.run();  // returns only once the consumer has seen the end
    finisher.join();

    EXPECT_TRUE(ended);
    ASSERT_EQ(received.size(), 2u * perProducer);
    // Order is promised per producer, not between the two, so each has its own next expected
    // number.
    int expected[2] = {0, 0};
    for (const auto& [p, i] : received) EXPECT_EQ(i, expected[p]++);
}

TEST(BoundedStream, CancellingTheAwaitingTaskTerminatesTheStream) {
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    std::vector<StreamTermination> terminations;
    continuation.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
    asio::io_context io;
    asio::cancellation_signal signal;
    // The outer optional tells whether next has returned at all, the inner one whether it brought
    // a value.
    std::optional<std::optional<int>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await stream.next(); },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // poll runs what is ready and comes back with the coroutine parked in next. run would block
    // here, as no value is coming.
    io.poll();
    EXPECT_FALSE(result.has_value());

    signal.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(terminations, std::vector<StreamTermination>{StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(1), StreamYieldResult::terminated);
}

// A task that took its cancellation before it waits, and awaits on regardless, is not left
// waiting for a value that may never come: a value already waiting is still handed over, and
// then the stream ends at once as cancelled.
TEST(BoundedStream, ACancellationTakenBeforeTheWaitEndsItAtOnce) {
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    std::vector<StreamTermination> terminations;
    continuation.setOnTermination([&](StreamTermination how) { terminations.push_back(how); });
    continuation.yield(7);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::vector<std::optional<int>> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Without this, a co_await after the cancellation would throw, and the coroutine would
            // never get to call next.
            co_await asio::this_coro::throw_if_cancelled(false);
            // Emitted while nothing is being awaited, so next has to notice the earlier
            // cancellation by itself.
            signal.emit(asio::cancellation_type::terminal);
            results.push_back(co_await stream.next());
            results.push_back(co_await stream.next());
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.run();
    EXPECT_EQ(results, (std::vector<std::optional<int>>{7, std::nullopt}));
    EXPECT_EQ(terminations, std::vector<StreamTermination>{StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(1), StreamYieldResult::terminated);
}

TEST(BoundedStream, OneConsumerAtATime) {
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    std::atomic<int> first = 0;
    // An end without a value stores -1, which stops the loop below and fails the check instead of
    // spinning forever. The variable is atomic because the callback runs on another thread.
    stream.next([&](std::optional<int> value) { first = value.value_or(-1); });
    EXPECT_THROW(stream.next([](std::optional<int>) {}), std::logic_error);
    continuation.yield(5);
    // A plain callback completes on the system executor, never inside yield.
    while (first == 0) std::this_thread::yield();
    EXPECT_EQ(first, 5);
}

// nextOrThrow hands over the buffered 1 and only then throws the stored error. The error stays
// readable through failure() afterwards, and the later plain finish does not clear it.
TEST(BoundedStream, FinishingWithAnErrorDeliversWhatWaitsThenTheError) {
    auto [stream, continuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    continuation.yield(1);
    continuation.finish(std::make_exception_ptr(std::runtime_error("connection reset")));
    continuation.finish();  // the first end stays
    EXPECT_EQ(continuation.yield(2), StreamYieldResult::terminated);

    asio::io_context io;
    std::vector<int> received;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                while (auto value = co_await stream.nextOrThrow()) received.push_back(*value);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(received, std::vector<int>{1});
    EXPECT_EQ(error, "connection reset");
    ASSERT_TRUE(stream.failure());

    // A plain finish, or a null error, leaves no failure behind.
    auto [plain, plainEnd] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    plainEnd.finish(nullptr);
    EXPECT_EQ(plain.waitNext(), std::nullopt);
    EXPECT_FALSE(plain.failure());
}
