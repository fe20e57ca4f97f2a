#pragma once
// The cloud link's tasks: main-thread tasks that the link cancels, which may themselves end the
// link (and so cancel themselves) and must still finish what they began.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/ExceptionText.h"
#include "VeltoCore/Support/TaskSleeper.h"

namespace velto::host {

// Whether the running task has been cancelled.
inline boost::asio::awaitable<bool> isCancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Sleeps `duration`; false when the task was cancelled meanwhile.
inline boost::asio::awaitable<bool> sleepUnlessCancelled(TaskSleeper& sleeper, std::chrono::nanoseconds duration) {
    try {
        co_await sleeper.sleep(duration);
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// The account server has ended the account session: a 401, whatever its code.
inline bool endsAccountSession(const AccountClientError& failure) {
    return failure.errorCase() == AccountClientError::Case::unauthorized ||
           (failure.errorCase() == AccountClientError::Case::http && failure.status() == 401);
}


// Starts `body()` on `executor`. A cancellation ends its sleeps and stream reads; every other
// wait runs to its end, and the body checks `isCancelled()` where the link's rules say.
template <class Executor, class Body>
std::shared_ptr<CancellableTask> spawnLinkTask(const Executor& executor, Body body) {
    return CancellableTask::spawn(executor, [body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto running = body();
        co_await std::move(running);
    });
}

}  // namespace velto::host
