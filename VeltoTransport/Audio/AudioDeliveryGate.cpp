/*
 * Counts waiting buffers and compares generation numbers under one lock. tryEnqueue takes a slot
 * and beginDelivery gives it back; advancing the generation frees no slots by itself.
 */
#include "VeltoTransport/Audio/AudioDeliveryGate.h"

#include <stdexcept>

namespace velto::transport {

AudioDeliveryGate::AudioDeliveryGate(std::int64_t maxPending) : maxPending_(maxPending) {
    if (maxPending <= 0) throw std::invalid_argument("AudioDeliveryGate needs maxPending above 0");
}

std::uint64_t AudioDeliveryGate::currentGeneration() const {
    std::lock_guard guard(lock_);
    return generation_;
}

std::int64_t AudioDeliveryGate::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_;
}

std::int64_t AudioDeliveryGate::droppedCount() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

std::uint64_t AudioDeliveryGate::advanceGeneration() {
    std::lock_guard guard(lock_);
    return ++generation_;
}

bool AudioDeliveryGate::tryEnqueue(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    // Tested before the limit, so droppedCount covers only buffers refused because the gate was
    // full.
    if (generation != generation_) return false;
    if (pending_ < maxPending_) {
        ++pending_;
        return true;
    }
    ++dropped_;
    return false;
}

bool AudioDeliveryGate::beginDelivery(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    // Stale buffers must free their slots too: with maxPending 3, three left from an ended capture
    // would otherwise block the next one. The test keeps the count from going below zero.
    if (pending_ > 0) --pending_;
    return generation == generation_;
}

bool AudioDeliveryGate::isCurrent(std::uint64_t generation) const {
    std::lock_guard guard(lock_);
    return generation == generation_;
}

}  // namespace velto::transport
