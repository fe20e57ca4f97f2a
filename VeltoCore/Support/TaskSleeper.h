#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velto {

// The sleeps of background tasks (deadlines, timers, samplers), so that tests drive time by
// hand. A sleep completes normally when its time has passed and throws
// boost::system::system_error(operation_aborted) when the sleeping task is cancelled first.
class TaskSleeper {
public:
    virtual ~TaskSleeper() = default;
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// Sleeps on the continuous clock (CLOCK_BOOTTIME), which keeps counting while the machine sleeps.
class SystemTaskSleeper final : public TaskSleeper {
public:
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
    static TaskSleeper& shared();
};

// Time stands still until `advance` moves it; a sleep ends once the time it asked for has
// passed. Usable from any thread.
class ManualTaskSleeper final : public TaskSleeper {
public:
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // Moves time on and wakes every sleep that is due.
    void advance(std::chrono::nanoseconds by);
    // Waits (up to `deadline` of real time) until `count` sleeps of exactly `duration` are
    // pending; false when they never came. Lets a test advance time only once a task sleeps.
    bool waitForSleep(std::chrono::nanoseconds duration, std::size_t count = 1,
                      std::chrono::nanoseconds deadline = std::chrono::seconds(20));
    // The same for a sleep that ends exactly at `due` on this clock.
    bool waitForSleepEnding(std::chrono::nanoseconds due, std::chrono::nanoseconds deadline = std::chrono::seconds(20));
    std::size_t pendingCount(std::chrono::nanoseconds duration) const;
    std::chrono::nanoseconds now() const;

private:
    struct Waiter;
    struct Pending {
        std::chrono::nanoseconds due;
        std::chrono::nanoseconds asked;
        std::shared_ptr<Waiter> waiter;
    };

    std::size_t pendingCountLocked(std::chrono::nanoseconds duration) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds now_{0};
    std::vector<Pending> pending_;
};

}  // namespace velto
