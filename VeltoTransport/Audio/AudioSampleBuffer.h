#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velto::transport {

// How the samples of an audio sample buffer are laid out.
struct AudioStreamDescription {
    enum class Format { linearPCM, other };

    Format format = Format::linearPCM;
    double sampleRate = 0;
    std::uint32_t framesPerPacket = 1;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    bool isSignedInteger = false;
    bool isBigEndian = false;
    // One buffer per channel instead of one buffer of interleaved frames.
    bool isNonInterleaved = false;
};

// One buffer of an audio sample buffer's list. The memory belongs to whoever captured it and
// must stay valid while the sample buffer is pushed.
struct AudioBufferData {
    std::uint32_t numberOfChannels = 0;
    const std::byte* data = nullptr;
    std::size_t byteSize = 0;
};

// Captured audio as the capture hands it over: a format, a frame count and the buffer list.
// Nothing is checked here; the consumer decides what it accepts.
struct AudioSampleBuffer {
    bool isValid = true;
    std::optional<AudioStreamDescription> format;
    std::int64_t frameCount = 0;
    // Absent when the buffer's data cannot be read.
    std::optional<std::vector<AudioBufferData>> buffers;
};

}  // namespace velto::transport
