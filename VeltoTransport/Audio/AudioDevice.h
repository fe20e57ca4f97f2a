#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace velto::transport {

// One buffer of a render request: where the stack wants the recorded samples.
struct AudioRenderBuffer {
    std::uint32_t numberOfChannels = 0;
    std::uint32_t byteSize = 0;
    void* data = nullptr;
};

// Called by the stack inside a recorded-data hand-over to copy the samples out; returns 0 or
// `AudioDevice::parameterError`.
using AudioRenderCallback = std::function<std::int32_t(std::uint32_t frameCount, std::span<AudioRenderBuffer> buffers)>;

// The process's one audio device of the engine: it records the system sound that
// `ScreenAudioSource` delivers (interleaved 16-bit stereo at 48 kHz) and plays nothing.
//
// Captured audio arrives on capture threads while the engine may stop recording, terminate the
// device or be told of an interruption at any time. Deliveries run one at a time; every state
// change raises `generation`, so a delivery prepared before it is refused, and waits until the
// delivery inside the engine has come out, unless it is made from inside that delivery.
class AudioDevice {
public:
    // What the device needs of the engine's side.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Recorded audio of `frameCount` frames; the engine pulls them through `render` inside
        // the call. Returns 0 when it took them.
        virtual std::int32_t recordedData(std::uint32_t frameCount, const AudioRenderCallback& render) = 0;
        virtual void notifyInputInterrupted() = 0;
        // Runs `block` synchronously on the engine's audio thread.
        virtual void runOnAudioThread(const std::function<void()>& block) = 0;
    };

    static constexpr double sampleRate = 48000;
    static constexpr std::int32_t numberOfChannels = 2;
    static constexpr double ioBufferDuration = 0.01;
    // The platform's audio parameter error, answered to a render request that does not fit.
    static constexpr std::int32_t parameterError = -50;

    // The process-wide device, made on first use and never destroyed (the engine's threads
    // may still use it while the process exits).
    static AudioDevice& shared();

    AudioDevice() = default;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // The engine's side. The delegate is held without keeping it alive.
    void initialize(std::weak_ptr<Delegate> delegate);
    void terminate();
    void startRecording();
    void stopRecording();
    void startPlayout();
    void stopPlayout();
    bool isInitialized() const;
    bool isRecording() const;
    bool isPlaying() const;

    // Hands interleaved stereo samples (left, right, ...) to the engine. Refused (false) unless
    // initialised and recording with no interruption being reported, with `generation` absent
    // or current; `stillCurrent` is asked under the device's lock right before the hand-over
    // and must not call back into the device.
    bool deliver(std::span<const std::int16_t> samples, std::optional<std::uint64_t> generation = std::nullopt,
                 const std::function<bool()>& stillCurrent = {});

    // The captured stream was interrupted: cut off running deliveries and tell the engine.
    void interrupt();

    std::uint64_t generation() const;

private:
    bool mayDeliverLocked() const;
    void waitForDeliveriesToDrain();
    static void notifyInterrupted(const std::shared_ptr<Delegate>& delegate);
    void endDelivery();

    mutable std::mutex lock_;
    std::recursive_mutex deliveryLock_;
    std::mutex inFlightMutex_;
    std::condition_variable inFlightCondition_;
    std::int64_t inFlightDeliveries_ = 0;
    std::vector<std::thread::id> deliveringThreads_;
    std::weak_ptr<Delegate> delegate_;
    bool initialized_ = false;
    bool recording_ = false;
    bool playout_ = false;
    std::optional<std::thread::id> lastDeliveryThread_;
    std::uint64_t generation_ = 0;
    std::int64_t pendingInterruptions_ = 0;
};

}  // namespace velto::transport
