#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace velto::transport {

// The sound the client side plays: the offerer factory's audio device pulls the received,
// mixed audio every 10 ms (interleaved 16-bit stereo at 48 kHz) and hands it to the one
// listener, if any. This build of the engine has no sound output of its own.
class PlayedAudio {
public:
    using Listener = std::function<void(std::span<const std::int16_t> interleavedStereo)>;

    // Replaces the listener; an empty one stops listening. Returns once no call to the old
    // listener is running.
    static void setListener(Listener listener);
    static void publish(std::span<const std::int16_t> interleavedStereo);
};

}  // namespace velto::transport
