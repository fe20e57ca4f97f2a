#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "VeltoHost/Pairing/PairingWindowPresenting.h"

namespace velto::host {

// A pairing window on screen.
class PairingWindowSurface {
public:
    virtual ~PairingWindowSurface() = default;
    // Closes the window without treating it as the user's answer.
    virtual void close() = 0;
};

// Keeps at most one pairing window on screen; main thread. A window closed by the user denies
// its prompt; a window closed by the program (dismiss, or replaced by the next prompt's
// window) never does.
class PairingWindowController final : public PairingWindowPresenting,
                                      public std::enable_shared_from_this<PairingWindowController> {
public:
    // Builds and shows a window for the prompt; `userClosed` is called when the user closes it.
    using Open = std::function<std::shared_ptr<PairingWindowSurface>(const std::shared_ptr<PairingPrompt>& prompt,
                                                                     std::function<void()> userClosed)>;

    explicit PairingWindowController(Open open) : open_(std::move(open)) {}

    void present(const std::shared_ptr<PairingPrompt>& prompt) override;
    void dismiss(const std::shared_ptr<PairingPrompt>& prompt) override;

    // The prompt whose window is on screen, if any.
    std::shared_ptr<PairingPrompt> shownPrompt() const { return shown_ ? shown_->prompt : nullptr; }
    std::shared_ptr<PairingWindowSurface> shownSurface() const { return shown_ ? shown_->surface : nullptr; }

private:
    struct Shown {
        std::shared_ptr<PairingPrompt> prompt;
        std::shared_ptr<PairingWindowSurface> surface;
    };

    void closeShown();
    void userClosed(const std::shared_ptr<PairingPrompt>& prompt);

    Open open_;
    std::optional<Shown> shown_;
};

}  // namespace velto::host
