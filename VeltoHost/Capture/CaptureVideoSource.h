#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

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
    struct Feeder {
        boost::asio::any_io_executor strand;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
    };
    static void cancel(const Feeder& feeder);

    std::mutex feederLock_;
    Feeder feeder_;
};

}  // namespace velto::host
