/*
 * Connects WebRTC's audio device interface to this program's sound in both directions. The
 * recording module forwards the engine's start and stop calls to an AudioDevice and wraps the
 * registered transport in a delegate, which cuts delivered samples into blocks and passes them to
 * the engine. The playout module runs a thread that asks its transport for received audio and
 * publishes it. Both keep the transport as a plain pointer, so it must stay alive until another
 * one or null is registered and that call has returned.
 */
#include "VeltoTransport/Audio/AudioDeviceModule.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "modules/audio_device/include/audio_device_default.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Audio/PlayedAudio.h"
#include "VeltoTransport/Audio/RecordedAudioBlocks.h"

namespace velto::transport {
namespace {

// 48000 Hz times 0.01 s gives 480 frames, or 960 samples for two channels.
constexpr std::size_t framesPerBlock = RecordedAudioBlocks::framesPerBlock;
constexpr std::size_t samplesPerBlock = RecordedAudioBlocks::samplesPerBlock;

// The engine's recorded-data entry as the device's delegate; the engine takes recorded audio in
// 10 ms blocks, and an interruption throws a partial block away.
class TransportDelegate final : public AudioDevice::Delegate {
public:
    explicit TransportDelegate(webrtc::AudioTransport* transport) : transport_(transport) {}

    // Lets render fill a local buffer, joins that to the samples left from earlier calls, and
    // sends the engine whole blocks. With nothing waiting, 512 frames are 1024 samples: one block
    // of 960 goes out and 64 samples wait.
    std::int32_t recordedData(std::uint32_t frameCount, const AudioRenderCallback& render) override {
        std::vector<std::int16_t> incoming(static_cast<std::size_t>(frameCount) * AudioDevice::numberOfChannels);
        AudioRenderBuffer buffer{AudioDevice::numberOfChannels,
                                 static_cast<std::uint32_t>(incoming.size() * sizeof(std::int16_t)), incoming.data()};
        const auto status = render(frameCount, std::span(&buffer, 1));
        // Nothing has reached blocks_ yet, so a failed render leaves the waiting samples
        // untouched, and the device reports the delivery as refused.
        if (status != 0) return status;

        const auto blocks = blocks_.append(incoming);
        for (std::size_t offset = 0; offset < blocks.size(); offset += samplesPerBlock) {
            // The engine may write a wanted microphone level here; it is ignored. The size passed
            // below is that of a whole frame, 4 bytes for two 16-bit channels, not of one sample.
            std::uint32_t newMicLevel = 0;
            transport_->RecordedDataIsAvailable(blocks.data() + offset, framesPerBlock,
                                                sizeof(std::int16_t) * AudioDevice::numberOfChannels,
                                                AudioDevice::numberOfChannels,
                                                static_cast<std::uint32_t>(AudioDevice::sampleRate), 0, 0, 0, false,
                                                newMicLevel);
        }
        return 0;
    }

    void notifyInputInterrupted() override { blocks_.flush(); }

    // A custom device has no audio thread of the engine's: deliveries run on the capture's
    // threads, one at a time, and so does this.
    void runOnAudioThread(const std::function<void()>& block) override { block(); }

private:
    // Fixed for the delegate's life. A new transport gets a new delegate with empty blocks_, so
    // samples left over for the old one never reach it.
    webrtc::AudioTransport* const transport_;
    RecordedAudioBlocks blocks_;
};

// Calls not overridden here keep the answers of AudioDeviceModuleDefault.
class EngineAudioDeviceModule : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    explicit EngineAudioDeviceModule(AudioDevice& device) : device_(device) {}

    // Makes a new delegate for the transport, or none for null, in which case deliveries are
    // refused. If the device is already initialized it is switched over at once, which also waits
    // for a delivery still using the old delegate; otherwise Init hands the delegate over later.
    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
        std::shared_ptr<TransportDelegate> delegate;
        {
            std::lock_guard guard(mutex_);
            delegate_ = transport ? std::make_shared<TransportDelegate>(transport) : nullptr;
            delegate = delegate_;
        }
        // Called without mutex_, because initialize can wait for a running delivery.
        if (device_.isInitialized()) device_.initialize(delegate);
        return 0;
    }

    // The delegate may still be null here; a later RegisterAudioCallback then supplies it.
    int32_t Init() override {
        std::shared_ptr<TransportDelegate> delegate;
        {
            std::lock_guard guard(mutex_);
            delegate = delegate_;
        }
        device_.initialize(delegate);
        return 0;
    }
    // delegate_ is kept, so a following Init works without registering the transport again.
    int32_t Terminate() override {
        device_.terminate();
        return 0;
    }
    bool Initialized() const override { return device_.isInitialized(); }

    int32_t PlayoutIsAvailable(bool* available) override { return yes(available); }
    int32_t RecordingIsAvailable(bool* available) override { return yes(available); }
    // There is nothing to prepare, since starting only sets a flag in the device, so both
    // directions report themselves initialized from the beginning.
    int32_t InitPlayout() override { return 0; }
    bool PlayoutIsInitialized() const override { return true; }
    int32_t InitRecording() override { return 0; }
    bool RecordingIsInitialized() const override { return true; }

    int32_t StartPlayout() override {
        device_.startPlayout();
        return 0;
    }
    int32_t StopPlayout() override {
        device_.stopPlayout();
        return 0;
    }
    bool Playing() const override { return device_.isPlaying(); }
    int32_t StartRecording() override {
        device_.startRecording();
        return 0;
    }
    int32_t StopRecording() override {
        device_.stopRecording();
        return 0;
    }
    bool Recording() const override { return device_.isRecording(); }

    int32_t StereoPlayoutIsAvailable(bool* available) const override { return yes(available); }
    int32_t StereoPlayout(bool* enabled) const override { return yes(enabled); }
    int32_t StereoRecordingIsAvailable(bool* available) const override { return yes(available); }
    int32_t StereoRecording(bool* enabled) const override { return yes(enabled); }
    int32_t PlayoutDelay(uint16_t* delayMS) const override {
        *delayMS = 0;
        return 0;
    }

private:
    // Writes through flag unconditionally, so it must not be null. Zero is WebRTC's success code.
    static int32_t yes(bool* flag) {
        *flag = true;
        return 0;
    }

    AudioDevice& device_;
    // Guards delegate_ alone and is not held during calls into the device.
    std::mutex mutex_;
    // Kept here: the device holds it without keeping it alive.
    std::shared_ptr<TransportDelegate> delegate_;
};

// The client side's device: records nothing, and while playing pulls 10 ms of the received
// audio every 10 ms on a thread of its own and hands it to `PlayedAudio`.
class PlayoutDeviceModule : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
public:
    // The thread uses this object's members and must be gone before they are; destroying a
    // joinable std::thread would also end the process.
    ~PlayoutDeviceModule() override { stop(); }

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
        // The playout thread holds this mutex while inside the engine, so once this returns the
        // old transport is no longer used. Calling it from within NeedMorePlayData would deadlock.
        std::lock_guard guard(mutex_);
        transport_ = transport;
        return 0;
    }
    int32_t Init() override {
        initialized_ = true;
        return 0;
    }
    int32_t Terminate() override {
        stop();
        initialized_ = false;
        return 0;
    }
    bool Initialized() const override { return initialized_; }
    int32_t PlayoutIsAvailable(bool* available) override { return yes(available); }
    int32_t StereoPlayoutIsAvailable(bool* available) const override { return yes(available); }
    int32_t StereoPlayout(bool* enabled) const override { return yes(enabled); }
    int32_t StartPlayout() override {
        std::lock_guard guard(threadMutex_);
        // Already running: a second start must not replace a joinable thread.
        if (thread_.joinable()) return 0;
        // Set before the thread starts, or its loop could see false and end at once.
        playing_ = true;
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "velto-playout");
            pull();
        });
        return 0;
    }
    int32_t StopPlayout() override {
        stop();
        return 0;
    }
    bool Playing() const override { return playing_; }
    int32_t PlayoutDelay(uint16_t* delayMS) const override {
        *delayMS = 0;
        return 0;
    }

private:
    static int32_t yes(bool* flag) {
        *flag = true;
        return 0;
    }

    // Clears the flag, then waits for the loop to notice it, which can take the rest of a period
    // plus a pull in progress. Harmless when nothing runs. It must not be called from the playout
    // thread, for instance by a listener, as that thread would be joining itself.
    void stop() {
        std::lock_guard guard(threadMutex_);
        playing_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // Pulls a block, publishes it and sleeps until the next due time, until playing_ turns false.
    void pull() {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds(static_cast<std::int64_t>(AudioDevice::ioBufferDuration * 1e6));
        std::vector<std::int16_t> block(samplesPerBlock);
        auto next = Clock::now();
        while (playing_) {
            // An exception leaving a thread's function ends the process, so a failed pull is
            // logged and the next period tries again.
            try {
                // Stays 0 when no transport is registered, and then nothing is published.
                std::size_t samplesOut = 0;
                int64_t elapsedMs = 0;
                int64_t ntpMs = 0;
                {
                    std::lock_guard guard(mutex_);
                    if (transport_) {
                        // The engine answers with frames times channels.
                        transport_->NeedMorePlayData(framesPerBlock, sizeof(std::int16_t) * AudioDevice::numberOfChannels,
                                                     AudioDevice::numberOfChannels,
                                                     static_cast<std::uint32_t>(AudioDevice::sampleRate), block.data(),
                                                     samplesOut, &elapsedMs, &ntpMs);
                    }
                }
                // Runs after mutex_ is released, so a slow listener does not hold up
                // RegisterAudioCallback. The length is capped at the 960 samples that block holds.
                if (samplesOut > 0) PlayedAudio::publish(std::span(block.data(), std::min(samplesOut, block.size())));
            } catch (const std::exception& error) {
                Log(logsubsystem::transport, "audio").error(std::string("playout pull failed: ") + error.what());
            }
            // Advances from the due time, not from now, so the time a pull takes does not add up:
            // after a 3 ms pull the sleep is 7 ms. If the next pull was due at 20 ms and it is
            // already 35, it runs at once and the one after is due at 45.
            next += period;
            const auto now = Clock::now();
            if (next < now) next = now;  // fell behind: do not try to catch up in a burst
            std::this_thread::sleep_until(next);
        }
    }

    std::mutex mutex_;
    webrtc::AudioTransport* transport_ = nullptr;
    std::mutex threadMutex_;
    std::thread thread_;
    // Atomic because both flags are read without a lock, playing_ by the playout thread as well.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
};

}  // namespace

// The module keeps a reference to the device, which must outlive it.
rtc::scoped_refptr<webrtc::AudioDeviceModule> makeAudioDeviceModule(AudioDevice& device) {
    return rtc::make_ref_counted<EngineAudioDeviceModule>(device);
}

}  // namespace velto::transport

namespace velto::transport {

rtc::scoped_refptr<webrtc::AudioDeviceModule> makePlayoutAudioDeviceModule() {
    return rtc::make_ref_counted<PlayoutDeviceModule>();
}

}  // namespace velto::transport
