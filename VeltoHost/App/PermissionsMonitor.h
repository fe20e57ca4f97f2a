#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/App/ObserverList.h"
#include "VeltoHost/App/PermissionsProbe.h"

namespace velto::host {

// Whether the host may record the screen and post input, re-read at a fixed interval because
// the desktop tells nobody when that changes. Each flag notifies only when it changes. Main
// thread only.
class PermissionsMonitor : public std::enable_shared_from_this<PermissionsMonitor> {
public:
    static std::shared_ptr<PermissionsMonitor> make(boost::asio::any_io_executor mainExecutor,
                                                    std::shared_ptr<PermissionsProbe> probe,
                                                    TaskSleeper& sleeper = SystemTaskSleeper::shared());
    ~PermissionsMonitor();
    PermissionsMonitor(const PermissionsMonitor&) = delete;
    PermissionsMonitor& operator=(const PermissionsMonitor&) = delete;

    // Reads both at once, then again every `every`; a running loop is replaced.
    void startPolling(std::chrono::nanoseconds every);
    // Reads both now and publishes what changed.
    void refresh();
    // Runs `step` once the reads tell something (at once, for a probe that answers at once).
    void whenSettled(std::function<void()> step);

    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    // Why the last read could not tell (the desktop does not answer yet); none when it could.
    const std::optional<std::string>& pendingReason() const { return pendingReason_; }
    // Set once the setup window has asked for screen recording; never cleared.
    bool screenRecordingRequested() const { return screenRecordingRequested_; }
    void noteScreenRecordingRequested();

    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    PermissionsMonitor(boost::asio::any_io_executor mainExecutor, std::shared_ptr<PermissionsProbe> probe,
                       TaskSleeper& sleeper);
    void cancelPolling();

    boost::asio::any_io_executor mainExecutor_;
    std::shared_ptr<PermissionsProbe> probe_;
    TaskSleeper& sleeper_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    std::optional<std::string> pendingReason_;
    bool screenRecordingRequested_ = false;
    std::shared_ptr<CancellableTask> pollTask_;
    // The probe's reads told something at the last refresh.
    bool settled_ = false;
    std::vector<std::function<void()>> whenSettled_;
    // Counts loops started; a loop that is no longer the latest ends at its next tick.
    std::uint64_t pollGeneration_ = 0;
    ObserverList observers_;
};

}  // namespace velto::host
