#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

// Runs the coroutine that `body()` makes on `executor` (a capture object's strand, or the
// blocking-work pool) to its end, and resumes the caller on the caller's own executor with its
// result or exception.
//
// The caller's cancellation is not handed on. This Boost (1.81) forwards a caller's
// cancellation into a coroutine spawned on another executor through a dispatch that can run
// after that coroutine finished and freed what the dispatch points to, or, on a pool thread,
// throws where nothing catches it; either ends the process. The call therefore runs to its end,
// and a cancelled caller sees its cancellation at its own next await.
template <class Executor, class Body>
boost::asio::awaitable<typename std::invoke_result_t<Body>::value_type> callOn(Executor executor, Body body) {
    using Result = typename std::invoke_result_t<Body>::value_type;
    using Outcome = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    auto initiation = [](auto handler, Executor executor, Body body) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto run = [body = std::move(body)]() mutable -> boost::asio::awaitable<Outcome> {
            if constexpr (std::is_void_v<Result>) {
                co_await body();
                co_return true;
            } else {
                co_return Outcome(co_await body());
            }
        };
        boost::asio::co_spawn(
            executor, std::move(run),
            [handler = std::move(handler), guard = std::move(guard)](std::exception_ptr error, Outcome outcome) mutable {
                auto caller = guard.get_executor();
                boost::asio::dispatch(caller, [handler = std::move(handler), error, outcome = std::move(outcome),
                                               guard = std::move(guard)]() mutable {
                    std::move(handler)(error, std::move(outcome));
                    guard.reset();
                });
            });
    };
    auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                        void(std::exception_ptr, Outcome)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(executor), std::move(body));
    if constexpr (std::is_void_v<Result>) {
        co_return;
    } else {
        co_return std::move(*outcome);
    }
}

}  // namespace velto::host
