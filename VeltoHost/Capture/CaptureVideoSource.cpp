/*
 * Moves frames from a capturer to the video source in a task that runs until the frames end or it
 * is cancelled.
 */
#include "VeltoHost/Capture/CaptureVideoSource.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoHost/Capture/DisplayCapturer.h"

namespace velto::host {

namespace asio = boost::asio;

CaptureVideoSource::CaptureVideoSource(asio::any_io_executor executor,
                                       std::shared_ptr<transport::ScreenVideoSource> source)
    : executor_(std::move(executor)), source_(std::move(source)) {}

CaptureVideoSource::~CaptureVideoSource() { stopFeeder(); }

void CaptureVideoSource::start(const std::shared_ptr<DisplayCapturer>& capturer) {
    // The task holds the capturer and the source but not this object, so it never touches freed
    // members. Without a source, frames are still drained.
    auto feed = [capturer, source = source_]() -> asio::awaitable<void> {
        for (;;) {
            auto sample = co_await capturer->frames().next(asio::use_awaitable);
            if (!sample) co_return;
            if (!sample->imageBuffer || !source) continue;
            source->push(*sample->imageBuffer, sample->presentationTimeNs);
        }
    };
    auto task = CancellableTask::spawn(asio::make_strand(executor_), std::move(feed));
    std::shared_ptr<CancellableTask> old;
    {
        std::lock_guard guard(feederLock_);
        // The lock covers only the exchange; the old task is cancelled after it is released, so
        // cancellation never runs under feederLock_.
        old = std::exchange(feeder_, std::move(task));
    }
    if (old) old->cancel();
}

void CaptureVideoSource::stopFeeder() {
    std::shared_ptr<CancellableTask> old;
    {
        std::lock_guard guard(feederLock_);
        old = std::exchange(feeder_, nullptr);
    }
    if (old) old->cancel();
}

}  // namespace velto::host
