#include "VeltoHost/App/PermissionsMonitor.h"

#include <boost/asio/this_coro.hpp>

namespace velto::host {

namespace asio = boost::asio;

std::shared_ptr<PermissionsMonitor> PermissionsMonitor::make(asio::any_io_executor mainExecutor,
                                                             std::shared_ptr<PermissionsProbe> probe,
                                                             TaskSleeper& sleeper) {
    return std::shared_ptr<PermissionsMonitor>(new PermissionsMonitor(std::move(mainExecutor), std::move(probe), sleeper));
}

PermissionsMonitor::PermissionsMonitor(asio::any_io_executor mainExecutor, std::shared_ptr<PermissionsProbe> probe,
                                       TaskSleeper& sleeper)
    : mainExecutor_(std::move(mainExecutor)), probe_(std::move(probe)), sleeper_(sleeper) {}

PermissionsMonitor::~PermissionsMonitor() = default;

void PermissionsMonitor::refresh() {
    observers_.store(screenRecording_, probe_->screenRecording());
    observers_.store(accessibility_, probe_->accessibility());
    observers_.store(pendingReason_, probe_->pendingReason());
}

void PermissionsMonitor::noteScreenRecordingRequested() { observers_.store(screenRecordingRequested_, true); }

void PermissionsMonitor::cancelPolling() {
    if (auto task = std::exchange(pollTask_, nullptr)) task->cancel();
}

void PermissionsMonitor::startPolling(std::chrono::nanoseconds every) {
    cancelPolling();
    refresh();
    auto generation = ++pollGeneration_;
    std::weak_ptr<PermissionsMonitor> weakSelf = weak_from_this();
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
