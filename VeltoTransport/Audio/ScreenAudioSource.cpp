/*
 * Turns captured sound into interleaved 16-bit stereo and hands it to the AudioDevice on the
 * caller's thread. Each push notes the device's generation, copies volume and mute under lock_,
 * converts with the lock released, and delivers with the noted generation, so that sound from
 * before a stop is refused. Float and integer input share one template that finds the channels;
 * they differ only in how a sample is scaled.
 */
#include "VeltoTransport/Audio/ScreenAudioSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velto::transport {
namespace {

// Copies the bytes because data need not be aligned for Sample; reading through a cast pointer
// would then be undefined.
template <class Sample>
Sample sampleAt(const std::byte* data, std::size_t index) {
    Sample value;
    std::memcpy(&value, data + index * sizeof(Sample), sizeof(Sample));
    return value;
}

// Picks left and right of every frame by the layout rules shared by both sample formats:
// two channel buffers when the list is non-interleaved with at least two channels, else the
// first buffer's interleaved frames (mono gives left twice); channels past two are ignored.
template <class Sample, class Convert>
std::optional<std::vector<std::int16_t>> convert(const AudioSampleBuffer& buffer, Convert toInt16) {
    if (!buffer.format || !buffer.buffers || buffer.frameCount < 1) return std::nullopt;
    const auto& format = *buffer.format;
    const auto& list = *buffer.buffers;
    const auto frames = static_cast<std::size_t>(buffer.frameCount);
    const std::size_t channels = format.channelsPerFrame;
    std::vector<std::int16_t> out(2 * frames);

    if (channels >= 2 && format.isNonInterleaved) {
        if (list.size() < 2) return std::nullopt;
        for (int b : {0, 1}) {
            // Both channels are checked before any sample is read. 480 float frames need 1920
            // bytes in each buffer.
            if (!list[b].data || list[b].byteSize < sizeof(Sample) * frames) return std::nullopt;
        }
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = toInt16(sampleAt<Sample>(list[0].data, i));
            out[2 * i + 1] = toInt16(sampleAt<Sample>(list[1].data, i));
        }
        return out;
    }
    // Mono marked non-interleaved also comes here, as its one buffer has the same layout. The size
    // must cover the ignored channels too: 480 frames of six float channels take 11520 bytes.
    if (list.empty() || channels < 1 || !list[0].data || list[0].byteSize < sizeof(Sample) * channels * frames) {
        return std::nullopt;
    }
    // With six channels, frame 2 is read at indices 12 and 13; with mono, index 2 is read for both
    // sides.
    const std::size_t rightOffset = channels == 1 ? 0 : 1;
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = toInt16(sampleAt<Sample>(list[0].data, channels * i));
        out[2 * i + 1] = toInt16(sampleAt<Sample>(list[0].data, channels * i + rightOffset));
    }
    return out;
}

}  // namespace

ScreenAudioSource& ScreenAudioSource::shared() {
    static ScreenAudioSource* source = new ScreenAudioSource(AudioDevice::shared());
    return *source;
}

float ScreenAudioSource::volume() const {
    std::lock_guard guard(lock_);
    return currentVolume_;
}

void ScreenAudioSource::setVolume(float volume) {
    // Not a number is tested first, because std::clamp would let it through.
    const float clamped = std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f);
    std::lock_guard guard(lock_);
    currentVolume_ = clamped;
}

bool ScreenAudioSource::isMuted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

void ScreenAudioSource::setMuted(bool muted) {
    std::lock_guard guard(lock_);
    muted_ = muted;
}

// Nothing here resamples, so the rate must match exactly. The number of channels has no upper
// limit, since the conversion skips those past the second.
bool ScreenAudioSource::isAccepted(const AudioStreamDescription& format) {
    if (format.format != AudioStreamDescription::Format::linearPCM || format.sampleRate != AudioDevice::sampleRate ||
        format.framesPerPacket != 1 || format.channelsPerFrame < 1 || format.isBigEndian) {
        return false;
    }
    const bool float32 = format.isFloat && format.bitsPerChannel == 32;
    const bool int16 = !format.isFloat && format.isSignedInteger && format.bitsPerChannel == 16;
    return float32 || int16;
}

std::optional<std::vector<std::int16_t>> ScreenAudioSource::convertFloat(const AudioSampleBuffer& buffer,
                                                                         float volume) {
    return convert<float>(buffer, [volume](float x) {
        float scaled = x * volume;
        // Keeps the cast below in range, as converting a float that does not fit is undefined. A
        // sample of 0.5 at volume 0.5 gives 8191.75, cut to 8191; the lowest result is -32767.
        scaled = std::isnan(scaled) ? 1.0f : std::clamp(scaled, -1.0f, 1.0f);
        return static_cast<std::int16_t>(scaled * 32767.0f);
    });
}

std::optional<std::vector<std::int16_t>> ScreenAudioSource::convertInt16(const AudioSampleBuffer& buffer,
                                                                         float volume) {
    return convert<std::int16_t>(buffer, [volume](std::int16_t x) {
        // Cuts toward zero: -5 at volume 0.5 gives -2. The volume must lie in 0...1 for the result
        // to fit 16 bits; setVolume ensures that for the stored one.
        return static_cast<std::int16_t>(static_cast<float>(x) * volume);
    });
}

void ScreenAudioSource::push(const AudioSampleBuffer& buffer, const std::function<bool()>& stillCurrent) {
    // Read first: a stop or an interruption during the conversion makes the delivery fail.
    const auto generation = audioDevice_.generation();
    if (!buffer.isValid || !buffer.format || buffer.frameCount < 1 || !isAccepted(*buffer.format)) return;
    if (!buffer.buffers || buffer.buffers->empty()) return;

    // Copied once, so a change made during the conversion takes effect from the next buffer and
    // not in the middle of this one.
    float volume;
    bool muted;
    {
        std::lock_guard guard(lock_);
        volume = currentVolume_;
        muted = muted_;
    }
    std::optional<std::vector<std::int16_t>> samples;
    if (muted) {
        // Muted sound goes on as silence of the same length, 960 zeros for 480 frames, so the
        // engine keeps receiving blocks. The captured data is not read.
        samples.emplace(2 * static_cast<std::size_t>(buffer.frameCount), std::int16_t{0});
    } else if (buffer.format->isFloat) {
        samples = convertFloat(buffer, volume);
    } else {
        samples = convertInt16(buffer, volume);
    }
    if (!samples) return;
    audioDevice_.deliver(*samples, generation, stillCurrent);
}

void ScreenAudioSource::push(std::span<const std::int16_t> pcm16, const std::function<bool()>& stillCurrent) {
    // Read before scaling, so that a stop in between, raising it from 7 to 8, makes the device
    // refuse these samples.
    const auto generation = audioDevice_.generation();
    float volume;
    bool muted;
    {
        std::lock_guard guard(lock_);
        volume = currentVolume_;
        muted = muted_;
    }
    // Nothing to change, so the caller's samples are delivered without a copy; they need to stay
    // valid only during this call.
    if (!muted && volume == 1.0f) {
        audioDevice_.deliver(pcm16, generation, stillCurrent);
        return;
    }
    // Starts as zeros, which is already the muted result.
    std::vector<std::int16_t> samples(pcm16.size(), 0);
    if (!muted) {
        for (std::size_t i = 0; i < pcm16.size(); ++i) {
            samples[i] = static_cast<std::int16_t>(static_cast<float>(pcm16[i]) * volume);
        }
    }
    audioDevice_.deliver(samples, generation, stillCurrent);
}

// Also makes the device refuse a push still being converted; volume and mute stay as set.
void ScreenAudioSource::notifyInterrupted() { audioDevice_.interrupt(); }

}  // namespace velto::transport
