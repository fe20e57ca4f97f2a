#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/VideoPathCheck.h"

namespace velto::host {

class HostDiagnostics;

// While a session streams, checks at a fixed pace that its outgoing video is H.264 from the
// expected encoder at the capture's size, keeps the verdict in HostDiagnostics and logs each
// change of verdict. The owner stops it at teardown and waits for its end, after which no
// verdict reaches the diagnostics.
class VideoPathMonitor {
public:
    using Duration = std::chrono::nanoseconds;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    // The size capture delivers, zero while no capture runs.
    struct OutputSize {
        double width = 0;
        double height = 0;
        friend bool operator==(const OutputSize&, const OutputSize&) = default;
    };

    struct Sources {
        // The peer's outbound video statistics, none when there are none yet.
        std::function<Awaitable<std::optional<VideoPathSample>>()> sampleVideoPath;
        // The capture session's current output size.
        std::function<Awaitable<OutputSize>()> outputSize;
    };

    struct Options {
        Duration interval = std::chrono::seconds(2);
        VideoPathSizePolicy sizePolicy = VideoPathSizePolicy::uniformDownscale;
        // The implementation name of this machine's hardware H.264 encoder, if it has one.
        std::optional<std::string> hardwareEncoderName;
        // Waits each interval; none: the system's, on the clock that keeps counting through
        // sleep. Must outlive the loop.
        TaskSleeper* sleeper = nullptr;
    };

    // Starts the sampling loop at once on `executor`; `mainExecutor` is where `diagnostics`
    // lives, which must outlive the monitor's loop.
    VideoPathMonitor(const UUID& sessionID, Sources sources, HostDiagnostics& diagnostics,
                     boost::asio::any_io_executor mainExecutor, boost::asio::any_io_executor executor,
                     Options options);
    // Dropping the monitor does not stop its loop; the owner stops it explicitly.
    ~VideoPathMonitor();
    VideoPathMonitor(const VideoPathMonitor&) = delete;
    VideoPathMonitor& operator=(const VideoPathMonitor&) = delete;

    // Cancels the loop and completes once it has ended. Safe to call more than once.
    Awaitable<void> stop();
    bool isFinished() const;

    // The log line on a change of verdict.
    static std::string logLine(const std::optional<VideoPathSample>& sample, std::int64_t captureWidth,
                               std::int64_t captureHeight, const VideoPathVerdict& verdict);

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

}  // namespace velto::host
