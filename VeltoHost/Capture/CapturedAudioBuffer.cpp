/*
 * Describes the owned samples to the transport without copying them.
 */
#include "VeltoHost/Capture/CapturedAudioBuffer.h"

namespace velto::host {

transport::AudioSampleBuffer CapturedAudioBuffer::view() const {
    transport::AudioStreamDescription format;
    format.sampleRate = sampleRate;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 16;
    format.isSignedInteger = true;
    transport::AudioSampleBuffer buffer;
    buffer.format = format;
    buffer.frameCount = frameCount();
    // Both channels share one interleaved buffer: 480 frames are 960 samples, or 1920 bytes.
    buffer.buffers = std::vector<transport::AudioBufferData>{
        {channels, reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(std::int16_t)}};
    return buffer;
}

}  // namespace velto::host
