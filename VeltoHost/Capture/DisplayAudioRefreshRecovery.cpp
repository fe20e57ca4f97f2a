/*
 * Repeats the refresh in a single background run until the gate shows its current revision
 * accepted. schedule() starts the run and returns without waiting for it, while stop() bars new
 * runs, cancels the present one and waits for its end. The run takes its decisions from the gate's
 * fields, not just from whether the refresh threw.
 */
#include "VeltoHost/Capture/DisplayAudioRefreshRecovery.h"
#include "VeltoCore/Support/StrandCall.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include "VeltoCore/Support/TaskSleeper.h"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

namespace asio = boost::asio;

asio::awaitable<void> defaultAudioRetryDelay() { return SystemTaskSleeper::shared().sleep(std::chrono::seconds(1)); }

std::shared_ptr<DisplayAudioRefreshRecovery> DisplayAudioRefreshRecovery::make(asio::any_io_executor executor,
                                                                               std::shared_ptr<DisplayAudioGate> gate,
                                                                               Refresh refresh, RetryDelay retryDelay) {
    return std::shared_ptr<DisplayAudioRefreshRecovery>(
        new DisplayAudioRefreshRecovery(std::move(executor), std::move(gate), std::move(refresh), std::move(retryDelay)));
}

DisplayAudioRefreshRecovery::DisplayAudioRefreshRecovery(asio::any_io_executor executor,
                                                         std::shared_ptr<DisplayAudioGate> gate, Refresh refresh,
                                                         RetryDelay retryDelay)
    : strand_(asio::make_strand(executor)),
      gate_(std::move(gate)),
      refresh_(std::move(refresh)),
      retryDelay_(std::move(retryDelay)) {}

asio::awaitable<void> DisplayAudioRefreshRecovery::schedule() {
    return callOn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            // A second request needs no run of its own: the present one goes on until the newest
            // revision is accepted or it has to give up.
            if (self->ended_ || self->pending_) co_return;
            auto completion = std::make_shared<TaskCompletion>(self->strand_);
            self->pending_ = completion;
            auto task = CancellableTask::spawn(
                self->strand_, [self] { return self->run(); }, [self, completion](std::exception_ptr) {
                    // Compares identities so that a finishing run clears its own entries and not
                    // those of a later run.
                    if (self->pending_ == completion) {
                        self->pending_.reset();
                        self->cancel_.reset();
                    }
                    completion->complete();
                });
            // Spawned from its own strand, the task may have run to its end already.
            if (self->pending_ == completion) self->cancel_ = std::move(task);
            co_return;
        });
}

asio::awaitable<void> DisplayAudioRefreshRecovery::run() {
    auto cancelled = [](asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; };
    for (;;) {
        if (ended_ || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        auto f = gate_->fields();
        // A failed stop is not retried; a start or stop in progress belongs to the lifecycle.
        if (f.stopFailed || !f.count) co_return;
        bool refreshed = true;
        try {
            co_await refresh_();
        } catch (...) {
            refreshed = false;
        }
        if (refreshed) {
            // A refresh that returned normally is not proof enough, since the revision may have
            // been raised again just afterwards. With 5 accepted and 6 current, the loop asks
            // again at once, without the delay.
            f = gate_->fields();
            if (f.accepted && *f.accepted == f.revision) co_return;
            continue;
        }
        // Read anew, because the refresh may have failed in stopping the old stream, and that ends
        // the run instead of leading to another try.
        f = gate_->fields();
        if (f.stopFailed || !f.count || ended_ || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        try {
            co_await retryDelay_();
        } catch (...) {
            // The delay throws when the task is cancelled, so an error here means that the run
            // should end.
            co_return;
        }
    }
}

asio::awaitable<void> DisplayAudioRefreshRecovery::stop() {
    return callOn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            // Set before cancelling, so that no new run can be scheduled while this one winds
            // down.
            self->ended_ = true;
            auto pending = self->pending_;
            if (!pending) co_return;
            if (self->cancel_) self->cancel_->cancel();
            co_await pending->waitIgnoringError();
        });
}

}  // namespace velto::host
