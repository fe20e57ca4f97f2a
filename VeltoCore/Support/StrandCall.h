#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Support/CancellableTask.h"

namespace velto {

// Whether a call on another executor hears of its caller's cancellation.
enum class CallCancellation {
    // Not handed on: the call runs to its end, and a cancelled caller sees its cancellation at
    // its own next await. For short steps and for executors that are not serial (a pool).
    kept,
    // Handed on to the call, on the call's executor, which must be serial (a strand): for work
    // that waits on something its caller may give up on.
    forwarded,
};

namespace detail {

// Sits in the caller's cancellation slot and hands a cancellation on to the call, on the call's
// executor and only while the call runs. The state is shared, so a cancellation that is still
// on its way when the call ends finds it alive.
class ForwardedCancellation {
public:
    explicit ForwardedCancellation(std::shared_ptr<CancellableTaskState> state) : state_(std::move(state)) {}

    void operator()(boost::asio::cancellation_type type) { CancellableTaskState::deliver(state_, type); }

private:
    std::shared_ptr<CancellableTaskState> state_;
};

}  // namespace detail

// Runs the coroutine that `body()` makes on `executor` (an object's strand, the main thread, a
// pool) to its end, and resumes the caller on the caller's own executor with its result or
// exception. Every hop of an object's public call onto its strand, and every hop of a session
// onto another executor, goes through here.
//
// Not co_spawn(executor, body, use_awaitable): with it this Boost (1.81) hands a caller's
// cancellation on through a dispatch that holds a raw pointer into the caller's slot, which
// the caller frees as soon as the call completes; a cancellation racing with the call's end
// then writes to freed memory, or, on a pool thread, throws where nothing catches it. Here
// the caller's cancellation is either not handed on at all, or handed on through a signal
// that lives as long as anything may still use it.
//
// Callers name the awaitable before awaiting it (`auto call = callOn(...); co_await
// std::move(call);`) or return it: GCC 12 destroys some temporaries of a co_await expression
// twice.
template <class Executor, class Body>
boost::asio::awaitable<typename std::invoke_result_t<Body>::value_type> callOn(
    Executor executor, Body body, CallCancellation cancellation = CallCancellation::kept) {
    using Result = typename std::invoke_result_t<Body>::value_type;
    using Outcome = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
    // A cancellation the caller took before this call (it awaits with throw_if_cancelled off)
    // is handed on too.
    auto earlier = boost::asio::cancellation_type::none;
    if (cancellation == CallCancellation::forwarded) {
        auto state = co_await boost::asio::this_coro::cancellation_state;
        earlier = state.cancelled();
    }
    auto initiation = [](auto handler, Executor executor, Body body, CallCancellation cancellation,
                         boost::asio::cancellation_type earlier) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto state = std::make_shared<detail::CancellableTaskState>(boost::asio::any_io_executor(executor));
        bool forwards = false;
        if (cancellation == CallCancellation::forwarded) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.template emplace<detail::ForwardedCancellation>(state);
                forwards = true;
            }
        }
        auto run = [body = std::move(body)]() mutable -> boost::asio::awaitable<Outcome> {
            auto running = body();
            if constexpr (std::is_void_v<Result>) {
                co_await std::move(running);
                co_return true;
            } else {
                co_return Outcome(co_await std::move(running));
            }
        };
        auto done = [handler = std::move(handler), guard = std::move(guard)](std::exception_ptr error,
                                                                             Outcome outcome) mutable {
            auto caller = guard.get_executor();
            boost::asio::dispatch(caller, [handler = std::move(handler), error, outcome = std::move(outcome),
                                           guard = std::move(guard)]() mutable {
                std::move(handler)(error, std::move(outcome));
                guard.reset();
            });
        };
        detail::spawnWithState(state, std::move(run), std::move(done));
        if (forwards && earlier != boost::asio::cancellation_type::none) detail::CancellableTaskState::deliver(state, earlier);
    };
    auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                        void(std::exception_ptr, Outcome)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(executor), std::move(body), cancellation, earlier);
    if constexpr (std::is_void_v<Result>) {
        co_return;
    } else {
        co_return std::move(*outcome);
    }
}

}  // namespace velto
