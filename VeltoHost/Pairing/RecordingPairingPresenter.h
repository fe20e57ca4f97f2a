#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/PairingWindowPresenting.h"

namespace velto::host {

// Test double of the pairing window: remembers what was presented and dismissed and which
// prompt is on screen, and lets a test close the window.
class RecordingPairingPresenter final : public PairingWindowPresenting {
public:
    struct Event {
        enum class Kind { present, dismiss };
        Kind kind;
        std::weak_ptr<PairingPrompt> prompt;
    };

    void present(const std::shared_ptr<PairingPrompt>& prompt) override;
    void dismiss(const std::shared_ptr<PairingPrompt>& prompt) override;

    // The prompt whose window is on screen, if any.
    std::shared_ptr<PairingPrompt> shown() const;
    std::vector<Event> events() const;
    // The user closes the shown window: its prompt is denied. Main thread, like the window.
    void closeByUser();

private:
    // Tests read from their own thread while the main executor presents.
    mutable std::mutex mutex_;
    std::shared_ptr<PairingPrompt> shown_;
    std::vector<Event> events_;
};

}  // namespace velto::host
