#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoHost/Capture/DisplayAudioGate.h"
#include "VeltoHost/Capture/DisplayAudioLifecycle.h"
#include "VeltoHost/Capture/DisplayAudioRefreshRecovery.h"
#include "VeltoHost/Capture/DisplayAudioStream.h"

namespace velto::host {

// The system-sound capture of one display capture: keeps one stream of the newest revision
// running, replaces it when the sound's sources change, retries a failed stream every second
// and closes everything on stop.
class DisplayAudioCapture : public std::enable_shared_from_this<DisplayAudioCapture> {
public:
    static std::shared_ptr<DisplayAudioCapture> make(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<DisplayAudioBackend> backend,
                                                     DisplayAudioOutput::Deliver deliver,
                                                     DisplayAudioOutput::Failed failed,
                                                     DisplayAudioRefreshRecovery::RetryDelay retryDelay = defaultAudioRetryDelay);

    // Throws only when the starting task is cancelled; a failed first stream is retried.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();
    // The sound's sources changed (the default sink): the current stream's buffers are refused
    // from now on and a new stream is asked for. Any thread.
    void applicationsChanged();

    const std::shared_ptr<DisplayAudioGate>& gate() const { return gate_; }

private:
    DisplayAudioCapture(boost::asio::any_io_executor executor, std::shared_ptr<DisplayAudioBackend> backend,
                        DisplayAudioOutput::Deliver deliver, DisplayAudioOutput::Failed failed,
                        DisplayAudioRefreshRecovery::RetryDelay retryDelay);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<DisplayAudioBackend> backend_;
    std::shared_ptr<DisplayAudioGate> gate_;
    std::mutex lock_;
    std::unique_ptr<DisplayAudioApplicationsObservation> observation_;
    std::shared_ptr<DisplayAudioLifecycle> lifecycle_;
    std::shared_ptr<DisplayAudioRefreshRecovery> recovery_;
};

}  // namespace velto::host
