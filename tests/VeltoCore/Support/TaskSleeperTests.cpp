/*
 * Exercises the manual clock with two coroutines on one io_context that runs only when the test
 * polls it. A 5 s sleep is ended by moving the clock, a 30 s sleep by a cancellation signal. Each
 * coroutine writes how its sleep ended into an Outcome, which the test reads after a poll.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Support/TaskSleeper.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ManualTaskSleeper, WakesASleepOnlyOnceItsTimeHasPassedAndAbortsACancelledOne) {
    ManualTaskSleeper sleeper;
    asio::io_context io;
    enum class Outcome { pending, woke, aborted };
    Outcome first = Outcome::pending, second = Outcome::pending;
    auto sleepFor = [&](std::chrono::nanoseconds d, Outcome& outcome) -> asio::awaitable<void> {
        try {
            co_await sleeper.sleep(d);
            outcome = Outcome::woke;
        } catch (const boost::system::system_error&) {
            outcome = Outcome::aborted;
        }
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(io, sleepFor(5s, first), asio::detached);
    asio::co_spawn(io, sleepFor(30s, second), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The spawned coroutines have not run yet; this poll takes both to their sleep, so the waits
    // below find them.
    io.poll();
    ASSERT_TRUE(sleeper.waitForSleep(5s));
    ASSERT_TRUE(sleeper.waitForSleep(30s));
    EXPECT_TRUE(sleeper.waitForSleepEnding(30s));

    sleeper.advance(4s);
    io.poll();
    EXPECT_EQ(first, Outcome::pending);
    // 4 s + 1 s is exactly 5 s: a sleep is due when the clock equals its wake time.
    sleeper.advance(1s);
    io.poll();
    EXPECT_EQ(first, Outcome::woke);
    EXPECT_EQ(sleeper.pendingCount(5s), 0u);

    // The clock stands at 5 s, so the 30 s sleep can end here only through the signal.
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(second, Outcome::aborted);
    EXPECT_EQ(sleeper.pendingCount(30s), 0u);
    EXPECT_EQ(sleeper.now(), 5s);
}

}  // namespace
}  // namespace velto
