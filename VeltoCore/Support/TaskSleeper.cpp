/*
 * Implements a sleeper on a real timer and one whose clock is moved by hand. In the manual one, a
 * sleep registers a pending entry and waits on a timer that never expires by itself; `advance`
 * moves the clock, marks and removes the entries that are due, and posts a wake to each sleeper's
 * executor. The mutex guards the clock, the entries and their fired flags, and is released before
 * a coroutine suspends. Changes are announced on the condition variable, so that a test thread can
 * block until a sleep is registered.
 */
#include "VeltoCore/Support/TaskSleeper.h"

#include <algorithm>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Support/BootClock.h"

namespace velto {

namespace asio = boost::asio;

asio::awaitable<void> SystemTaskSleeper::sleep(std::chrono::nanoseconds duration) {
    asio::basic_waitable_timer<BootClock> timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    // With plain `use_awaitable` a cancelled wait throws operation_aborted by itself, so nothing
    // needs translating here.
    co_await timer.async_wait(asio::use_awaitable);
}

TaskSleeper& SystemTaskSleeper::shared() {
    static SystemTaskSleeper sleeper;
    return sleeper;
}

// Shared by the sleeping coroutine, its pending entry and the posted wake, so the timer lives
// until the last of them is done.
struct ManualTaskSleeper::Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool fired = false;  // under the sleeper's mutex
};

asio::awaitable<void> ManualTaskSleeper::sleep(std::chrono::nanoseconds duration) {
    // Such a sleep is never registered, so the waiting and counting methods do not see it.
    if (duration <= std::chrono::nanoseconds::zero()) co_return;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        // The due time is computed under the same lock as the registration, so no `advance` can
        // slip in between and be missed.
        pending_.push_back({now_ + duration, duration, waiter});
    }
    changed_.notify_all();
    // Moving the expiry aborts a running wait with the same error code as a cancellation, so the
    // code cannot tell the two apart; `fired` does.
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    bool fired;
    {
        std::lock_guard lock(mutex_);
        fired = waiter->fired;
        // Needed for a cancelled sleep; `advance` has already removed the entry of a fired one. If
        // both happen, a sleep marked as fired ends normally.
        std::erase_if(pending_, [&](const Pending& p) { return p.waiter == waiter; });
    }
    changed_.notify_all();
    if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualTaskSleeper::advance(std::chrono::nanoseconds by) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now_) {
                it->waiter->fired = true;
                due.push_back(it->waiter);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
    // The timer belongs to the sleeping task's (serial) executor; wake it there. Expiring it,
    // rather than cancelling, also wakes a wait that has not begun yet.
    for (auto& waiter : due) {
        asio::post(waiter->timer.get_executor(),
                   [waiter] { waiter->timer.expires_at(asio::steady_timer::time_point::min()); });
    }
}

bool ManualTaskSleeper::waitForSleep(std::chrono::nanoseconds duration, std::size_t count,
                                     std::chrono::nanoseconds deadline) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must use the Locked variant; `pendingCount`
    // would lock the mutex a second time.
    return changed_.wait_for(lock, deadline, [&] { return pendingCountLocked(duration) >= count; });
}

bool ManualTaskSleeper::waitForSleepEnding(std::chrono::nanoseconds due, std::chrono::nanoseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
        // Compares the absolute end: a 10 s sleep begun when the clock reads 5 s matches 15 s.
        return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due == due; });
    });
}

std::size_t ManualTaskSleeper::pendingCount(std::chrono::nanoseconds duration) const {
    std::lock_guard lock(mutex_);
    return pendingCountLocked(duration);
}

// The caller must hold `mutex_`. Matches the duration asked for, not the time still left.
std::size_t ManualTaskSleeper::pendingCountLocked(std::chrono::nanoseconds duration) const {
    return static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.asked == duration; }));
}

std::chrono::nanoseconds ManualTaskSleeper::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

}  // namespace velto
