#pragma once

#include <memory>

#include "VeltoHost/Capture/DisplayAudioStream.h"

namespace velto::host {

// System sound on PulseAudio (or PipeWire's PulseAudio server): a record stream on the default
// sink's monitor, 48 kHz stereo, on a threaded main loop of its own. There are no per-program
// sound lists here: the whole sink is captured, and a change of the default sink counts as a
// change of the programs whose sound is captured.
class PulseAudioDisplayAudioBackend final : public DisplayAudioBackend {
public:
    boost::asio::awaitable<std::unique_ptr<DisplayAudioStream>> makeStream(
        std::shared_ptr<DisplayAudioOutput> output) override;
    std::unique_ptr<DisplayAudioApplicationsObservation> observeApplications(std::function<void()> onChange) override;
};

}  // namespace velto::host
