/*
 * Passes recorded samples to a delegate while other threads may stop, terminate or interrupt the
 * device. A delivery checks the state under lock_, counts itself as in flight, and then calls the
 * delegate with lock_ released. A call that cuts deliveries off raises generation_ under lock_,
 * lets go of it, waits for the in-flight count to reach zero and only then tells the delegate.
 * Where locks nest, the order is deliveryLock_, lock_, inFlightMutex_.
 */
#include "VeltoTransport/Audio/AudioDevice.h"

#include <algorithm>
#include <cstring>

namespace velto::transport {

AudioDevice& AudioDevice::shared() {
    static AudioDevice* device = new AudioDevice();
    return *device;
}

void AudioDevice::initialize(std::weak_ptr<Delegate> delegate) {
    {
        std::lock_guard guard(lock_);
        delegate_ = std::move(delegate);
        initialized_ = true;
        // With no last thread remembered, the first delivery afterwards does not count as a change
        // of thread.
        lastDeliveryThread_.reset();
        ++generation_;
    }
    // Waits after lock_ is released: a delegate in the middle of a delivery may call isRecording
    // or generation, which would deadlock if this thread still held lock_.
    waitForDeliveriesToDrain();
}

void AudioDevice::terminate() {
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard guard(lock_);
        // Taken before the reset, so the delegate can still be told once the running delivery is
        // out.
        delegate = delegate_.lock();
        delegate_.reset();
        initialized_ = false;
        recording_ = false;
        playout_ = false;
        lastDeliveryThread_.reset();
        ++generation_;
    }
    waitForDeliveriesToDrain();
    notifyInterrupted(delegate);
}

// Deliveries need initialize as well, in either order. terminate clears both flags, so recording
// must be started again after it.
void AudioDevice::startRecording() {
    std::lock_guard guard(lock_);
    recording_ = true;
}

// Leaves initialized_ and delegate_ as they are, so startRecording alone resumes deliveries.
void AudioDevice::stopRecording() {
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard guard(lock_);
        recording_ = false;
        lastDeliveryThread_.reset();
        ++generation_;
        delegate = delegate_.lock();
    }
    waitForDeliveriesToDrain();
    notifyInterrupted(delegate);
}

void AudioDevice::startPlayout() {
    std::lock_guard guard(lock_);
    playout_ = true;
}

void AudioDevice::stopPlayout() {
    std::lock_guard guard(lock_);
    // Only isPlaying reads this flag; deliveries do not depend on it.
    playout_ = false;
}

bool AudioDevice::isInitialized() const {
    std::lock_guard guard(lock_);
    return initialized_;
}

bool AudioDevice::isRecording() const {
    std::lock_guard guard(lock_);
    return recording_;
}

bool AudioDevice::isPlaying() const {
    std::lock_guard guard(lock_);
    return playout_;
}

std::uint64_t AudioDevice::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

void AudioDevice::interrupt() {
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard guard(lock_);
        // A count and not a flag, because interruptions can overlap: with two running it is 2, and
        // deliveries stay refused until both have finished.
        ++pendingInterruptions_;
        lastDeliveryThread_.reset();
        ++generation_;
        if (initialized_ && recording_) delegate = delegate_.lock();
    }
    // No delivery may begin until the count drops again, whatever happens on the way.
    struct Release {
        AudioDevice& device;
        ~Release() {
            std::lock_guard guard(device.lock_);
            --device.pendingInterruptions_;
        }
    } release{*this};
    waitForDeliveriesToDrain();
    notifyInterrupted(delegate);
}

// The caller must hold lock_.
bool AudioDevice::mayDeliverLocked() const { return recording_ && initialized_ && pendingInterruptions_ == 0; }

void AudioDevice::waitForDeliveriesToDrain() {
    std::unique_lock guard(inFlightMutex_);
    const auto self = std::this_thread::get_id();
    // This thread is itself inside a delivery, so waiting for the count to reach zero would never
    // end. deliveryLock_ admits one thread at a time, so no other thread's delivery is missed by
    // returning.
    if (std::find(deliveringThreads_.begin(), deliveringThreads_.end(), self) != deliveringThreads_.end()) return;
    inFlightCondition_.wait(guard, [this] { return inFlightDeliveries_ == 0; });
}

void AudioDevice::notifyInterrupted(const std::shared_ptr<Delegate>& delegate) {
    if (!delegate) return;
    // The block borrows the delegate by reference, which relies on runOnAudioThread finishing it
    // before returning.
    delegate->runOnAudioThread([&delegate] { delegate->notifyInputInterrupted(); });
}

void AudioDevice::endDelivery() {
    {
        std::lock_guard guard(inFlightMutex_);
        --inFlightDeliveries_;
        // Removes a single entry, since a nested delivery on the same thread lists its id twice
        // and the outer one is still running.
        auto it = std::find(deliveringThreads_.begin(), deliveringThreads_.end(), std::this_thread::get_id());
        if (it != deliveringThreads_.end()) deliveringThreads_.erase(it);
    }
    inFlightCondition_.notify_all();
}

bool AudioDevice::deliver(std::span<const std::int16_t> samples, std::optional<std::uint64_t> generation,
                          const std::function<bool()>& stillCurrent) {
    // Recursive, so a delegate may deliver again from inside recordedData on the same thread;
    // other threads queue here.
    std::lock_guard delivery(deliveryLock_);
    const auto self = std::this_thread::get_id();

    std::shared_ptr<Delegate> delegate;
    std::uint64_t takenGeneration = 0;
    bool threadChanged = false;
    {
        std::lock_guard guard(lock_);
        if (!mayDeliverLocked() || (generation && *generation != generation_)) return false;
        // Samples from another capture thread do not continue the earlier ones, so the delegate is
        // told of an interruption before it gets them.
        threadChanged = lastDeliveryThread_ && *lastDeliveryThread_ != self;
        lastDeliveryThread_ = self;
        delegate = delegate_.lock();
        takenGeneration = generation_;
    }
    if (!delegate || samples.empty()) return false;
    if (threadChanged) notifyInterrupted(delegate);

    {
        std::lock_guard guard(lock_);
        // Asked again because lock_ was free while the delegate was being told. If generation 7
        // was taken above and a stop has since made it 8, the samples are dropped.
        if (!mayDeliverLocked() || generation_ != takenGeneration || delegate_.lock() != delegate) return false;
        if (stillCurrent && !stillCurrent()) return false;
        std::lock_guard inFlight(inFlightMutex_);
        // Counted while lock_ is still held. A state change therefore either comes first and makes
        // the check above fail, or comes later and finds the count raised and waits.
        ++inFlightDeliveries_;
        deliveringThreads_.push_back(self);
    }
    // Ends the delivery on return and on an exception alike; a count left raised would block later
    // state changes for good.
    struct End {
        AudioDevice& device;
        ~End() { device.endDelivery(); }
    } end{*this};

    const auto frameCount = static_cast<std::uint32_t>(samples.size() / 2);
    const std::size_t byteCount = samples.size() * sizeof(std::int16_t);
    // Borrows samples and the sizes by reference, so it may be called only until recordedData
    // returns. For 960 samples it wants 480 frames and one two-channel buffer of at least 1920
    // bytes.
    const AudioRenderCallback render = [&](std::uint32_t requestedFrames, std::span<AudioRenderBuffer> buffers) {
        if (requestedFrames != frameCount || buffers.size() != 1 || buffers[0].numberOfChannels != 2 ||
            buffers[0].byteSize < byteCount || !buffers[0].data) {
            return parameterError;
        }
        std::memcpy(buffers[0].data, samples.data(), byteCount);
        return std::int32_t{0};
    };
    return delegate->recordedData(frameCount, render) == 0;
}

}  // namespace velto::transport
