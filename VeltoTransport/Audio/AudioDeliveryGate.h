#pragma once

#include <cstdint>
#include <mutex>

namespace velto::transport {

// Sits in front of the shared audio source for one capture pipeline: bounds how many captured
// buffers wait for delivery and drops the buffers of a capture generation that has ended.
// Every operation takes the gate's lock once, so the capture callback and the delivery queue
// may call it concurrently.
//
// Use: read `currentGeneration()` when a capture starts; per buffer `tryEnqueue` and queue the
// buffer only on true; on the delivery queue call `beginDelivery` once per queued buffer and
// push only on true; when the capture stops, `advanceGeneration()`.
class AudioDeliveryGate {
public:
    // `maxPending` must be greater than 0; anything else is a programming error and throws
    // std::invalid_argument.
    explicit AudioDeliveryGate(std::int64_t maxPending);

    AudioDeliveryGate(const AudioDeliveryGate&) = delete;
    AudioDeliveryGate& operator=(const AudioDeliveryGate&) = delete;

    std::int64_t maxPending() const { return maxPending_; }
    std::uint64_t currentGeneration() const;
    std::int64_t pendingCount() const;
    std::int64_t droppedCount() const;

    // Returns the new generation; every buffer of an older one is dropped from now on.
    std::uint64_t advanceGeneration();
    // False for a stale generation (nothing counted) or when maxPending buffers wait (counted
    // as dropped).
    bool tryEnqueue(std::uint64_t generation);
    // Frees the slot of one enqueued buffer, whatever its generation; true when it is current.
    bool beginDelivery(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const;

private:
    const std::int64_t maxPending_;
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    std::int64_t pending_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace velto::transport
