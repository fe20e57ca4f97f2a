#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

namespace velto {

namespace detail {

// What a cancellable task and the one who cancels it share. The signal's slot holds co_spawn's
// own cancellation handler, so the signal lives as long as anyone may still emit on it.
struct CancellableTaskState {
    explicit CancellableTaskState(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}

    const boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    // Written on the task's executor only; read there to decide whether a cancellation still
    // has a task to reach.
    std::atomic<bool> ended{false};

    // Hands `type` to the task on its executor, and only while it has not ended.
    static void deliver(const std::shared_ptr<CancellableTaskState>& state, boost::asio::cancellation_type type) {
        boost::asio::dispatch(state->executor, [state, type] {
            if (!state->ended.load()) state->signal.emit(type);
        });
    }
};

// co_spawn's completion handler. It has a cancellation slot but no associated executor: that
// makes co_spawn emit into the task directly in `emit`, instead of dispatching a call that holds
// a raw pointer into the slot (Boost 1.81), which an executor that never runs work inline (the
// main thread) turns into a post that may run after the task and its signal are gone.
template <class OnEnd>
struct CancellableTaskCompletion {
    using cancellation_slot_type = boost::asio::cancellation_slot;

    std::shared_ptr<CancellableTaskState> state;
    OnEnd onEnd;

    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }

    template <class... Result>
    void operator()(std::exception_ptr error, Result&&... result) {
        state->ended.store(true);
        onEnd(error, std::forward<Result>(result)...);
    }
};

// Spawns `body()` on `executor` with its cancellation slot bound to `state`'s signal, and calls
// `onEnd(error[, value])` on `executor` when it ends, whether it ran or not. The task marks its
// end itself before it returns, so that a cancellation that comes after is dropped.
template <class Body, class OnEnd>
void spawnWithState(const std::shared_ptr<CancellableTaskState>& state, Body body, OnEnd onEnd) {
    using Awaitable = std::invoke_result_t<Body&>;
    using Value = typename Awaitable::value_type;
    auto run = [state, body = std::move(body)]() mutable -> boost::asio::awaitable<Value> {
        try {
            auto running = body();
            if constexpr (std::is_void_v<Value>) {
                co_await std::move(running);
                state->ended.store(true);
            } else {
                auto value = co_await std::move(running);
                state->ended.store(true);
                co_return value;
            }
        } catch (...) {
            state->ended.store(true);
            throw;
        }
    };
    boost::asio::co_spawn(state->executor, std::move(run),
                          CancellableTaskCompletion<OnEnd>{state, std::move(onEnd)});
}

}  // namespace detail

// A task on one executor that others may cancel: readers, timers, monitors, feeds, the host's
// session tasks. `cancel()` may be called from any thread, any number of times, also after the
// task ended: the cancellation reaches the task on its own executor, and only while it still
// runs. A task cancelled before it began does not run its body (its first wait throws
// operation_aborted) but still ends through `onEnd`.
//
// The executor must be serial (a strand, the main thread, a one-thread context): the task and
// its cancellation take turns on it.
//
// Not co_spawn with bind_cancellation_slot and a signal of one's own: Boost 1.81 hands an
// `emit` to such a task through a dispatched call holding a raw pointer into the signal's slot;
// when the task ends before that call runs, the call writes into freed memory.
class CancellableTask {
public:
    // Starts `body()` (a callable giving an awaitable<void>) on `executor`; `onEnd(error)` runs
    // on `executor` once the task has ended, with the error it ended by (operation_aborted
    // when it was cancelled before it began), or null.
    template <class Executor, class Body, class OnEnd>
    static std::shared_ptr<CancellableTask> spawn(const Executor& executor, Body body, OnEnd onEnd) {
        auto state = std::make_shared<detail::CancellableTaskState>(boost::asio::any_io_executor(executor));
        detail::spawnWithState(state, std::move(body), std::move(onEnd));
        return std::shared_ptr<CancellableTask>(new CancellableTask(std::move(state)));
    }

    template <class Executor, class Body>
    static std::shared_ptr<CancellableTask> spawn(const Executor& executor, Body body) {
        return spawn(executor, std::move(body), [](std::exception_ptr) {});
    }

    CancellableTask(const CancellableTask&) = delete;
    CancellableTask& operator=(const CancellableTask&) = delete;

    void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) const {
        detail::CancellableTaskState::deliver(state_, type);
    }

    // True once the task's body has returned or thrown. Exact on the task's executor.
    bool hasEnded() const { return state_->ended.load(); }

private:
    explicit CancellableTask(std::shared_ptr<detail::CancellableTaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::CancellableTaskState> state_;
};

}  // namespace velto
