/*
 * Plays the engine behind an AudioDevice: for each delivery it lays out buffers, has the render
 * callback fill them, and keeps either the samples or the failing status. Tests bend the request
 * through shape and act in the middle of a delivery or an interruption report through the two
 * hooks. Both hooks run after the mutex is released, so they may lock it or call back into the
 * device.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "VeltoTransport/Audio/AudioDevice.h"

namespace velto::transport {

// The engine's side of the audio device, recording what it is handed. By default it asks for
// exactly the delivered frames into one stereo buffer, as the engine does.
class FakeAudioDelegate : public AudioDevice::Delegate {
public:
    struct Request {
        std::uint32_t frames;
        std::uint32_t channels;
        std::uint32_t byteSize;
        std::size_t bufferCount = 1;
        bool withData = true;
    };

    std::int32_t recordedData(std::uint32_t frameCount, const AudioRenderCallback& render) override {
        Request request = shape ? shape(frameCount) : Request{frameCount, 2, frameCount * 4};
        // The extra element covers an odd byte size: 11 bytes give 6 samples, or 12 bytes. The
        // fill value shows later whether a refused render wrote anything.
        std::vector<std::int16_t> memory(request.byteSize / 2 + 1, 0x5a5a);
        // With more than one buffer, all of them point at the same memory.
        std::vector<AudioRenderBuffer> buffers(request.bufferCount,
                                               AudioRenderBuffer{request.channels, request.byteSize,
                                                                 request.withData ? memory.data() : nullptr});
        lastRenderStatus = render(request.frames, buffers);
        {
            std::lock_guard guard(mutex);
            if (lastRenderStatus == 0) {
                delivered.push_back(std::vector<std::int16_t>(memory.begin(), memory.begin() + request.byteSize / 2));
            } else {
                untouched = memory.front() == 0x5a5a;
            }
        }
        if (duringDelivery) duringDelivery();
        return lastRenderStatus;
    }

    void notifyInputInterrupted() override {
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex);
            ++interruptions;
            events.push_back("interrupted");
            hook = duringInterruption;
        }
        if (hook) hook();
    }

    void runOnAudioThread(const std::function<void()>& block) override { block(); }

    std::vector<std::vector<std::int16_t>> deliveredSnapshot() {
        std::lock_guard guard(mutex);
        return delivered;
    }

    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> delivered;
    std::vector<std::string> events;
    int interruptions = 0;
    std::int32_t lastRenderStatus = 0;
    // Set only after a failed render, and judged by the first sample.
    bool untouched = false;
    // When empty, the request fits the delivery exactly.
    std::function<Request(std::uint32_t)> shape;
    std::function<void()> duringDelivery;
    std::function<void()> duringInterruption;
};

}  // namespace velto::transport
