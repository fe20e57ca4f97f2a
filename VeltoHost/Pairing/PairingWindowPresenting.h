#pragma once

#include <memory>

namespace velto::host {

class PairingPrompt;

// Shows and hides the pairing window of a prompt; main thread.
class PairingWindowPresenting {
public:
    virtual ~PairingWindowPresenting() = default;
    // Shows the prompt's window, replacing any window shown for another prompt (which then
    // gets no decision from that).
    virtual void present(const std::shared_ptr<PairingPrompt>& prompt) = 0;
    // Hides the window only if it shows this prompt; never a Deny.
    virtual void dismiss(const std::shared_ptr<PairingPrompt>& prompt) = 0;
};

}  // namespace velto::host
