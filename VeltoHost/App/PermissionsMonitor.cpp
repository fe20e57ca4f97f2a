/*
 * Copies the probe's answers into observable flags, and runs steps that wait for the first usable
 * answer. Each read goes through refresh(), whether it comes from a caller, the polling loop or
 * the probe's change handler. The loop and the handler hold the monitor weakly, so neither keeps
 * it alive.
 */
#include "VeltoHost/App/PermissionsMonitor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace velto::host {

namespace asio = boost::asio;

std::shared_ptr<PermissionsMonitor> PermissionsMonitor::make(asio::any_io_executor mainExecutor,
                                                             std::shared_ptr<PermissionsProbe> probe,
                                                             TaskSleeper& sleeper) {
    auto monitor =
        std::shared_ptr<PermissionsMonitor>(new PermissionsMonitor(mainExecutor, std::move(probe), sleeper));
    // An answer that lands between two ticks is published at once.
    std::weak_ptr<PermissionsMonitor> weak = monitor;
    // The probe may call this from any thread, so it only posts to the main executor. A strong
    // pointer here would form a cycle, as the monitor owns the probe.
    monitor->probe_->setChangeHandler([weak, mainExecutor] {
        asio::post(mainExecutor, [weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    });
    return monitor;
}

PermissionsMonitor::PermissionsMonitor(asio::any_io_executor mainExecutor, std::shared_ptr<PermissionsProbe> probe,
                                       TaskSleeper& sleeper)
    : mainExecutor_(std::move(mainExecutor)), probe_(std::move(probe)), sleeper_(sleeper) {}

PermissionsMonitor::~PermissionsMonitor() = default;

void PermissionsMonitor::refresh() {
    // Read first: the flags read after it are at least that new.
    settled_ = probe_->settled();
    observers_.store(screenRecording_, probe_->screenRecording());
    observers_.store(accessibility_, probe_->accessibility());
    observers_.store(pendingReason_, probe_->pendingReason());
    if (whenSettled_.empty() || !settled_) return;
    // Taken out of the member first, so a step that calls whenSettled() or refresh() neither
    // changes the list being walked nor runs a step twice.
    auto steps = std::exchange(whenSettled_, {});
    for (auto& step : steps) step();
}

void PermissionsMonitor::whenSettled(std::function<void()> step) {
    // False until the first refresh(), so a step given earlier is queued whatever the probe would
    // answer.
    if (settled_) {
        step();
        return;
    }
    whenSettled_.push_back(std::move(step));
}

void PermissionsMonitor::noteScreenRecordingRequested() { observers_.store(screenRecordingRequested_, true); }

void PermissionsMonitor::cancelPolling() {
    if (auto task = std::exchange(pollTask_, nullptr)) task->cancel();
}

void PermissionsMonitor::startPolling(std::chrono::nanoseconds every) {
    cancelPolling();
    refresh();
    // Cancelling may come too late for a loop whose sleep has just ended. If loop 1 wakes after
    // loop 2 was started, it compares 1 with 2 and ends without a read.
    auto generation = ++pollGeneration_;
    std::weak_ptr<PermissionsMonitor> weakSelf = weak_from_this();
    // Held as a plain pointer, so the sleeper must outlive the loop.
    TaskSleeper* sleeper = &sleeper_;
    pollTask_ = CancellableTask::spawn(mainExecutor_, [weakSelf, every, sleeper, generation]() -> asio::awaitable<void> {
        for (;;) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            try {
                co_await sleeper->sleep(every);
            } catch (const std::exception&) {
                // Cancelled: seen below.
            }
            state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            auto self = weakSelf.lock();
            if (!self || self->pollGeneration_ != generation) co_return;
            self->refresh();
        }
    });
}

}  // namespace velto::host
