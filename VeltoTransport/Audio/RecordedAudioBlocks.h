#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "VeltoTransport/Audio/AudioDevice.h"

namespace velto::transport {

// Cuts recorded audio of any length into the engine's 10 ms blocks of interleaved stereo.
// What a delivery leaves over waits for the next one; `flush` throws it away, so that audio
// from either side of an interruption is never joined into one block. Safe from any thread.
class RecordedAudioBlocks {
public:
    static constexpr std::size_t framesPerBlock =
        static_cast<std::size_t>(AudioDevice::sampleRate * AudioDevice::ioBufferDuration);
    static constexpr std::size_t samplesPerBlock = framesPerBlock * AudioDevice::numberOfChannels;

    // Adds `samples` and returns the whole blocks now complete, one after another.
    std::vector<std::int16_t> append(std::span<const std::int16_t> samples);
    void flush();
    // Samples waiting for the rest of their block.
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> leftover_;
};

}  // namespace velto::transport
