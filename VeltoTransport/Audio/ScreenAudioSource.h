#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "VeltoTransport/Audio/AudioDevice.h"
#include "VeltoTransport/Audio/AudioSampleBuffer.h"

namespace velto::transport {

// The one entry of captured system sound: converts each buffer to interleaved 16-bit stereo
// at 48 kHz, applies the volume or the mute, and delivers it to the shared `AudioDevice`, from
// which every streaming peer's "system-audio" track takes it. Nothing is queued: a buffer the
// source cannot read or the device refuses is dropped.
class ScreenAudioSource {
public:
    // Frames; bounds nothing, nothing is queued.
    static constexpr std::int64_t maxQueuedFrames = 4800;

    // The process-wide source over `AudioDevice::shared()`, made on first use.
    static ScreenAudioSource& shared();

    explicit ScreenAudioSource(AudioDevice& audioDevice) : audioDevice_(audioDevice) {}
    ScreenAudioSource(const ScreenAudioSource&) = delete;
    ScreenAudioSource& operator=(const ScreenAudioSource&) = delete;

    // In 0...1; a write clamps (not a number gives 1).
    float volume() const;
    void setVolume(float volume);
    bool isMuted() const;
    void setMuted(bool muted);

    // Accepts linear PCM at 48 kHz, one frame per packet, at least one channel, little-endian,
    // 32-bit float or 16-bit signed integer, interleaved or one buffer per channel.
    void push(const AudioSampleBuffer& buffer, const std::function<bool()>& stillCurrent = {});
    // Interleaved 16-bit stereo samples.
    void push(std::span<const std::int16_t> pcm16, const std::function<bool()>& stillCurrent = {});

    // The captured stream was interrupted (a capture stopped).
    void notifyInterrupted();

    // The conversions, without volume or mute state of their own; none when the layout rules
    // cannot find the data.
    static std::optional<std::vector<std::int16_t>> convertFloat(const AudioSampleBuffer& buffer, float volume);
    static std::optional<std::vector<std::int16_t>> convertInt16(const AudioSampleBuffer& buffer, float volume);
    static bool isAccepted(const AudioStreamDescription& format);

private:
    AudioDevice& audioDevice_;
    mutable std::mutex lock_;
    float currentVolume_ = 1.0f;
    bool muted_ = false;
};

}  // namespace velto::transport
