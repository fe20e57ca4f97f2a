/*
 * Ties together the parts that capture system sound: a gate with a revision, a lifecycle that
 * makes streams and a recovery that schedules refreshes. start() watches for application changes
 * and does a first refresh, leaving a failed one to the recovery. Each later change raises the
 * revision and schedules another refresh. stop() raises it once more, ends the watching and then
 * waits for both helpers.
 */
#include "VeltoHost/Capture/DisplayAudioCapture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace velto::host {

namespace asio = boost::asio;

std::shared_ptr<DisplayAudioCapture> DisplayAudioCapture::make(asio::any_io_executor executor,
                                                               std::shared_ptr<DisplayAudioBackend> backend,
                                                               DisplayAudioOutput::Deliver deliver,
                                                               DisplayAudioOutput::Failed failed,
                                                               DisplayAudioRefreshRecovery::RetryDelay retryDelay) {
    return std::shared_ptr<DisplayAudioCapture>(new DisplayAudioCapture(
        std::move(executor), std::move(backend), std::move(deliver), std::move(failed), std::move(retryDelay)));
}

DisplayAudioCapture::DisplayAudioCapture(asio::any_io_executor executor, std::shared_ptr<DisplayAudioBackend> backend,
                                         DisplayAudioOutput::Deliver deliver, DisplayAudioOutput::Failed failed,
                                         DisplayAudioRefreshRecovery::RetryDelay retryDelay)
    : executor_(std::move(executor)), backend_(std::move(backend)), gate_(std::make_shared<DisplayAudioGate>()) {
    // The closures capture these copies instead of this, so they hold no pointer back to the
    // capture object.
    auto gate = gate_;
    auto audioBackend = backend_;
    lifecycle_ = DisplayAudioLifecycle::make(
        executor_, gate_,
        [gate, audioBackend, deliver = std::move(deliver), failed = std::move(failed)](std::int64_t revision) {
            return audioBackend->makeStream(std::make_shared<DisplayAudioOutput>(gate, revision, deliver, failed));
        });
    // The recovery holds the lifecycle weakly, so its closure does not keep it alive; once it is
    // gone, the attempt fails with an exception instead of passing for a refresh.
    std::weak_ptr<DisplayAudioLifecycle> weakLifecycle = lifecycle_;
    recovery_ = DisplayAudioRefreshRecovery::make(
        executor_, gate_,
        [weakLifecycle]() -> asio::awaitable<void> {
            auto lifecycle = weakLifecycle.lock();
            if (!lifecycle) throw std::runtime_error("sound capture is gone");
            co_await lifecycle->refresh();
        },
        std::move(retryDelay));
}

asio::awaitable<void> DisplayAudioCapture::start() {
    std::weak_ptr<DisplayAudioCapture> weak = weak_from_this();
    // Watching begins before the first refresh, so a change during that refresh is noticed too.
    auto observation = backend_->observeApplications([weak] {
        if (auto self = weak.lock()) self->applicationsChanged();
    });
    {
        std::lock_guard guard(lock_);
        observation_ = std::move(observation);
    }
    bool refreshed = true;
    try {
        co_await lifecycle_->refresh();
    } catch (...) {
        // co_await is not allowed inside a catch block, so the failure is only noted here and
        // handled below.
        refreshed = false;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    // The catch above also swallows the exception of a cancelled refresh. This check reports the
    // cancellation and keeps a cancelled start from scheduling a retry.
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!refreshed) co_await recovery_->schedule();
}

void DisplayAudioCapture::applicationsChanged() {
    gate_->raiseRevision();
    asio::co_spawn(executor_, recovery_->schedule(), asio::detached);
}

asio::awaitable<void> DisplayAudioCapture::stop() {
    using namespace asio::experimental::awaitable_operators;
    gate_->raiseRevision();
    std::unique_ptr<DisplayAudioApplicationsObservation> dropped;
    {
        std::lock_guard guard(lock_);
        dropped = std::move(observation_);
    }
    // The observation is destroyed outside the lock, so its destructor never runs with lock_ held.
    // On a repeated stop the pointer is already null and this does nothing.
    dropped.reset();
    // The && runs both stops concurrently and completes when both are done.
    auto both = recovery_->stop() && lifecycle_->stop();
    co_await std::move(both);
}

}  // namespace velto::host
