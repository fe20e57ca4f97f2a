#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoTransport/Audio/AudioSampleBuffer.h"

namespace velto::host {

// Captured system sound that owns its samples: interleaved 16-bit stereo at 48 kHz, with the
// capture-generation attachment of the stream that produced it.
struct CapturedAudioBuffer {
    static constexpr const char* generationKey = "dev.velto.audio.capture-generation";
    static constexpr std::uint32_t channels = 2;
    static constexpr double sampleRate = 48000;

    std::vector<std::int16_t> samples;
    std::optional<std::string> generation;

    std::int64_t frameCount() const { return static_cast<std::int64_t>(samples.size() / channels); }
    // A view for the transport; valid while this buffer lives and is unchanged.
    transport::AudioSampleBuffer view() const;
};

}  // namespace velto::host
