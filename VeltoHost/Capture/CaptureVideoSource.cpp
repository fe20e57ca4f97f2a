#include "VeltoHost/Capture/CaptureVideoSource.h"

#include <boost/asio/bind_cancellation_slot.hpp>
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
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto feed = [capturer, source = source_]() -> asio::awaitable<void> {
        for (;;) {
            auto sample = co_await capturer->frames().next(asio::use_awaitable);
            if (!sample) co_return;
            if (!sample->imageBuffer || !source) continue;
            source->push(*sample->imageBuffer, sample->presentationTimeNs);
        }
    };
    auto strand = asio::make_strand(executor_);
    asio::co_spawn(strand, std::move(feed), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    Feeder old;
    {
        std::lock_guard guard(feederLock_);
        old = std::exchange(feeder_, Feeder{strand, signal});
    }
    cancel(old);
}

void CaptureVideoSource::cancel(const Feeder& feeder) {
    // The signal belongs to the feeder's strand.
    if (feeder.signal) {
        asio::post(feeder.strand, [signal = feeder.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

void CaptureVideoSource::stopFeeder() {
    Feeder old;
    {
        std::lock_guard guard(feederLock_);
        old = std::exchange(feeder_, Feeder{});
    }
    cancel(old);
}

}  // namespace velto::host
