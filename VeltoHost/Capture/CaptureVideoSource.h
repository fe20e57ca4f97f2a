#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::host {

class DisplayCapturer;

// Pushes the frames of the current capturer into the peer's video source. Outlives its
// capturers: the supervisor points it at each new one.
class CaptureVideoSource {
public:
    CaptureVideoSource(boost::asio::any_io_executor executor, std::shared_ptr<transport::ScreenVideoSource> source);
    ~CaptureVideoSource();

    // Starts a feeder task on the capturer's frames; the previous task is cancelled.
    void start(const std::shared_ptr<DisplayCapturer>& capturer);
    // Cancels the feeder task, if any.
    void stopFeeder();

    const std::shared_ptr<transport::ScreenVideoSource>& source() const { return source_; }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<transport::ScreenVideoSource> source_;
    std::mutex feederLock_;
    std::shared_ptr<CancellableTask> feeder_;
};

}  // namespace velto::host
