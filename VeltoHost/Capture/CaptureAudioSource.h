#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoTransport/Audio/AudioDeliveryGate.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"

namespace velto::host {

class DisplayCapturer;

// Passes the current capturer's sound to the process's audio source through a delivery gate
// and one serial delivery thread, so that no sound of an earlier capturer reaches the
// transport after a restart.
class CaptureAudioSource {
public:
    static constexpr std::int64_t maxPendingDeliveries = 10;

    CaptureAudioSource(boost::asio::any_io_executor executor, transport::ScreenAudioSource& source);
    ~CaptureAudioSource();

    // Stops the previous feeder (telling the transport of the interruption), then feeds from
    // `capturer` under a new delivery generation.
    void start(const std::shared_ptr<DisplayCapturer>& capturer);
    // When it returns, no buffer of the previous capturer is pushed any more. Never call it
    // from the delivery thread.
    void stop();

    const transport::AudioDeliveryGate& gate() const { return *gate_; }

private:
    boost::asio::any_io_executor executor_;
    transport::ScreenAudioSource& source_;
    std::shared_ptr<transport::AudioDeliveryGate> gate_;
    // "dev.velto.host.audio.delivery": one thread, one delivery at a time.
    boost::asio::thread_pool deliveryQueue_{1};
    std::mutex feederLock_;
    std::shared_ptr<CancellableTask> feeder_;
};

}  // namespace velto::host
