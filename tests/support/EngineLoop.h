#pragma once
// Runs an executor on a thread of its own so the calling thread can wait on coroutines.
// Shared by tests and benchmarks; it pulls in no test framework.

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velto {

class EngineLoop {
public:
    static constexpr auto defaultDeadline = std::chrono::seconds(20);

    EngineLoop() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~EngineLoop() { stop(); }

    // Stops the loop and joins its thread; what is still queued is destroyed with the loop.
    // Fixtures call it before they destroy anything the loop's work uses.
    void stop() {
        if (!thread_.joinable()) return;
        work_.reset();
        context_.stop();
        thread_.join();
    }
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs `operation` on the loop and waits for its result, failing after `deadline`.
    template <class T>
    T await(boost::asio::awaitable<T> operation, std::chrono::nanoseconds deadline = defaultDeadline) {
        if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
            auto future = boost::asio::co_spawn(context_, std::move(operation), boost::asio::use_future);
            if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("operation timed out");
            return future.get();
        } else {
            // co_spawn wants a result it can default-construct.
            auto wrapped = [operation = std::move(operation)]() mutable -> boost::asio::awaitable<std::optional<T>> {
                T value = co_await std::move(operation);
                co_return std::optional<T>(std::move(value));
            };
            return std::move(*await(wrapped(), deadline));
        }
    }

    // Runs `work` (a plain call) on the loop, after everything posted before it, and waits.
    template <class Work>
    void run(Work work) {
        auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
            work();
            co_return;
        };
        await(task());
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace velto
