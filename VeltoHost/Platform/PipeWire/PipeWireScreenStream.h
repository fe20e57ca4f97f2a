#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "VeltoHost/Capture/ScreenCaptureBackend.h"

namespace velto::host {

// Where a PipeWire picture stream comes from: a node of the user's PipeWire server, or of the
// remote a desktop portal handed over as a descriptor.
struct PipeWireSource {
    std::uint32_t nodeId = 0;
    int remoteFd = -1;  // owned by the stream once given; -1 for the user's own server
};

// A consumer of one PipeWire video node: BGRx or BGRA pictures in memory-mapped buffers,
// converted into I420 frames of the configured size at most at the configured rate (a picture
// that comes before its turn waits for it, and a newer one takes its place). The
// cursor is whatever the producer put into the picture. Frames and the stop report come from
// the stream's own PipeWire thread. A producer that goes away (the monitor was removed, the
// desktop ended) reports displayGone, as does one that shows no picture within
// `firstPictureTimeout` of the start; a lost PipeWire connection reports connectionLost.
class PipeWireScreenStream final : public ScreenStream {
public:
    static constexpr std::chrono::milliseconds defaultFirstPictureTimeout{5000};

    PipeWireScreenStream(PipeWireSource source, ScreenStreamConfiguration configuration, SampleHandler onSample,
                         StopHandler onStop, std::chrono::milliseconds firstPictureTimeout = defaultFirstPictureTimeout);
    ~PipeWireScreenStream() override;

    // Connects and waits until the producer streams; throws CaptureStreamError.
    void start() override;
    void stop() override;

    struct Resources;

private:
    PipeWireSource source_;
    const ScreenStreamConfiguration configuration_;
    const SampleHandler onSample_;
    const StopHandler onStop_;
    const std::chrono::milliseconds firstPictureTimeout_;

    std::mutex lock_;
    bool started_ = false;
    bool stopped_ = false;
    std::shared_ptr<Resources> resources_;
};

}  // namespace velto::host
