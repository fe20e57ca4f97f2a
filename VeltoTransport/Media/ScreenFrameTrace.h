#pragma once

#include <cstdint>
#include <functional>

namespace velto::transport {

// Where each screen frame got to between capture and the wire, for benchmarks and tests that
// must tell the host's own losses from the engine's. Between the screen source and the encoder
// the engine keeps only the newest frame whenever a newer one is waiting (its encoder thread
// fell behind) and while its encoder has no rate yet; the host does not control that step.
// Frames are named by the stamp handed to the engine, in microseconds on the monotonic clock.
// The x264 encoder reports; the engine's own VP8 encoder, the fallback, does not.
class ScreenFrameTrace {
public:
    enum class Event {
        handedToEngine,  // the screen source passed it to the engine's encoder stream
        encoderRate,     // no frame (stamp 0): the encoder was given a rate above zero
        encoderInput,    // the encoder was given it
        encoderOutput,   // the encoder produced its image, which it hands to the engine
    };
    using Listener = std::function<void(Event event, std::int64_t stampUs)>;

    // Replaces the listener; an empty one stops listening. Returns once no call to the old
    // listener is running. Calls come from capture's and the encoder's threads, one at a time.
    static void setListener(Listener listener);
    static void publish(Event event, std::int64_t stampUs);
};

}  // namespace velto::transport
