#include "VeltoHost/App/PermissionsMonitor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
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
}

void PermissionsMonitor::noteScreenRecordingRequested() { observers_.store(screenRecordingRequested_, true); }

void PermissionsMonitor::cancelPolling() {
    // The loop runs on this same thread and is suspended in its sleep now.
    if (auto task = std::exchange(pollTask_, nullptr)) task->emit(asio::cancellation_type::terminal);
}

void PermissionsMonitor::startPolling(std::chrono::nanoseconds every) {
    cancelPolling();
    refresh();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    pollTask_ = cancel;
    auto generation = ++pollGeneration_;
    std::weak_ptr<PermissionsMonitor> weakSelf = weak_from_this();
    TaskSleeper* sleeper = &sleeper_;
    asio::co_spawn(
        mainExecutor_,
        [weakSelf, every, sleeper, generation]() -> asio::awaitable<void> {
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
        },
        // The signal lives as long as the loop it cancels.
        asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

}  // namespace velto::host
