#pragma once

#include <chrono>
#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

// The end of one task that several coroutines of the same strand may await. Completing it
// wakes every waiter; a waiter that comes later returns at once. Waiting passes on the task's
// error.
class TaskCompletion {
public:
    explicit TaskCompletion(const boost::asio::any_io_executor& executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

    void complete(std::exception_ptr error = nullptr) {
        if (done_) return;
        done_ = true;
        error_ = error;
        timer_.cancel();
    }

    bool isDone() const { return done_; }

    // Waits for the end; throws the task's error. The waiter's own cancellation ends the wait
    // early with operation_aborted.
    boost::asio::awaitable<void> wait() {
        if (!done_) {
            boost::system::error_code ignored;
            co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            if (!done_) throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        if (error_) std::rethrow_exception(error_);
    }

    // As wait(), but never throws the task's error.
    boost::asio::awaitable<void> waitIgnoringError() {
        try {
            co_await wait();
        } catch (...) {
        }
    }

private:
    boost::asio::steady_timer timer_;
    bool done_ = false;
    std::exception_ptr error_;
};

}  // namespace velto
