#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "VeltoHost/Capture/CapturedAudioBuffer.h"
#include "VeltoHost/Capture/DisplayAudioGate.h"

namespace velto::host {

// One system-sound stream, built for one revision, started at most once and stopped at most
// once. Both throw the platform's error.
class DisplayAudioStream {
public:
    virtual ~DisplayAudioStream() = default;
    virtual boost::asio::awaitable<void> start() = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
};

// What a sound stream hands its buffers and its failure to. Only a stream whose revision is
// the accepted, current one gets through; its failure gives the revision up at once, so it is
// reported once and every buffer still in flight is refused.
class DisplayAudioOutput {
public:
    using Deliver = std::function<void(std::shared_ptr<CapturedAudioBuffer>)>;
    using Failed = std::function<void(std::exception_ptr)>;

    DisplayAudioOutput(std::shared_ptr<DisplayAudioGate> gate, std::int64_t revision, Deliver deliver, Failed failed)
        : gate_(std::move(gate)), revision_(revision), deliver_(std::move(deliver)), failed_(std::move(failed)) {}

    void receive(std::shared_ptr<CapturedAudioBuffer> buffer) const;
    void streamFailed(std::exception_ptr error) const;

    std::int64_t revision() const { return revision_; }

private:
    std::shared_ptr<DisplayAudioGate> gate_;
    std::int64_t revision_;
    Deliver deliver_;
    Failed failed_;
};

// Notices the changes that call for a new sound stream; stops noticing when destroyed.
class DisplayAudioApplicationsObservation {
public:
    virtual ~DisplayAudioApplicationsObservation() = default;
};

// The platform's sound streams.
class DisplayAudioBackend {
public:
    virtual ~DisplayAudioBackend() = default;
    // Builds, but does not start, a stream whose output is `output`.
    virtual boost::asio::awaitable<std::unique_ptr<DisplayAudioStream>> makeStream(
        std::shared_ptr<DisplayAudioOutput> output) = 0;
    // `onChange` may run on any thread.
    virtual std::unique_ptr<DisplayAudioApplicationsObservation> observeApplications(std::function<void()> onChange) = 0;
};

}  // namespace velto::host
