/*
 * Moves captured audio from a capturer to the transport's source in two stages: a feeder coroutine
 * reads buffers, and a delivery queue pushes them. Both stages share a gate whose generation
 * number ties each buffer to one start(). stop() makes that number stale, cancels the feeder and
 * waits for the queue to reach its marker.
 */
#include "VeltoHost/Capture/CaptureAudioSource.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoHost/Capture/DisplayCapturer.h"

namespace velto::host {

namespace asio = boost::asio;

CaptureAudioSource::CaptureAudioSource(asio::any_io_executor executor, transport::ScreenAudioSource& source)
    : executor_(std::move(executor)),
      source_(source),
      gate_(std::make_shared<transport::AudioDeliveryGate>(maxPendingDeliveries)) {}

CaptureAudioSource::~CaptureAudioSource() {
    stop();
    deliveryQueue_.join();
}

void CaptureAudioSource::start(const std::shared_ptr<DisplayCapturer>& capturer) {
    stop();
    // Read after stop() has advanced it, so this feeder's buffers differ from those of the one
    // before.
    const std::uint64_t generation = gate_->currentGeneration();
    std::weak_ptr<DisplayCapturer> weakCapturer = capturer;
    auto feed = [capturer, weakCapturer, generation, gate = gate_, source = &source_,
                 queue = deliveryQueue_.get_executor()]() -> asio::awaitable<void> {
        for (;;) {
            auto buffer = co_await capturer->audio().next(asio::use_awaitable);
            if (!buffer) co_return;
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            if (!*buffer || !capturer->acceptsAudio(**buffer)) continue;
            // A buffer the gate refuses is dropped, and the feeder goes on reading instead of
            // waiting for room.
            if (!gate->tryEnqueue(generation)) continue;
            asio::post(queue, [buffer = *buffer, gate, generation, source, weakCapturer] {
                if (!gate->beginDelivery(generation)) return;
                // The push gets a check it can repeat, since a stop or a change in what the
                // capturer accepts may come after the delivery began.
                source->push(buffer->view(), [&] {
                    auto current = weakCapturer.lock();
                    return gate->isCurrent(generation) && current && current->acceptsAudio(*buffer);
                });
            });
        }
    };
    auto task = CancellableTask::spawn(asio::make_strand(executor_), std::move(feed));
    std::lock_guard guard(feederLock_);
    feeder_ = std::move(task);
}

void CaptureAudioSource::stop() {
    gate_->advanceGeneration();
    std::shared_ptr<CancellableTask> old;
    {
        std::lock_guard guard(feederLock_);
        old = std::exchange(feeder_, nullptr);
    }
    if (old) old->cancel();
    // Runs after every delivery queued before it.
    std::promise<void> done;
    // The wait below keeps `done` alive for this reference. It also means stop() must not be
    // called from a delivery, which would wait for itself.
    asio::post(deliveryQueue_, [this, &done] {
        source_.notifyInterrupted();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace velto::host
