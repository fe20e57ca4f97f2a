#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoHost/Capture/DisplayAudioGate.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoHost/Capture/TaskCompletion.h"

namespace velto::host {

// Asks for a new sound stream again and again, waiting after each failure, until the gate
// shows an accepted current revision. Calls run one at a time on its strand.
class DisplayAudioRefreshRecovery : public std::enable_shared_from_this<DisplayAudioRefreshRecovery> {
public:
    using Refresh = std::function<boost::asio::awaitable<void>()>;
    // Throws when the waiting task is cancelled.
    using RetryDelay = std::function<boost::asio::awaitable<void>()>;

    static std::shared_ptr<DisplayAudioRefreshRecovery> make(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<DisplayAudioGate> gate, Refresh refresh,
                                                             RetryDelay retryDelay);

    // Starts a recovery run unless one runs or the recovery ended.
    boost::asio::awaitable<void> schedule();
    // Ends for good: a running recovery is cancelled and awaited.
    boost::asio::awaitable<void> stop();

private:
    DisplayAudioRefreshRecovery(boost::asio::any_io_executor executor, std::shared_ptr<DisplayAudioGate> gate,
                                Refresh refresh, RetryDelay retryDelay);
    boost::asio::awaitable<void> run();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<DisplayAudioGate> gate_;
    Refresh refresh_;
    RetryDelay retryDelay_;
    std::shared_ptr<TaskCompletion> pending_;
    std::shared_ptr<CancellableTask> cancel_;
    bool ended_ = false;
};

// One second on the continuous clock; cancellation ends it with an error.
boost::asio::awaitable<void> defaultAudioRetryDelay();

}  // namespace velto::host
