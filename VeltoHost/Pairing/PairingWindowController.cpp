#include "VeltoHost/Pairing/PairingWindowController.h"

#include "VeltoHost/Pairing/PairingPrompt.h"

namespace velto::host {

void PairingWindowController::present(const std::shared_ptr<PairingPrompt>& prompt) {
    // The replaced window's prompt stays undecided: its session still waits for its own answer.
    closeShown();
    std::weak_ptr<PairingWindowController> weakSelf = weak_from_this();
    std::weak_ptr<PairingPrompt> weakPrompt = prompt;
    auto callback = [weakSelf, weakPrompt] {
        auto self = weakSelf.lock();
        auto shownPrompt = weakPrompt.lock();
        if (self && shownPrompt) self->userClosed(shownPrompt);
    };
    auto surface = open_(prompt, std::move(callback));
    shown_ = Shown{prompt, std::move(surface)};
}

void PairingWindowController::dismiss(const std::shared_ptr<PairingPrompt>& prompt) {
    if (!shown_ || shown_->prompt != prompt) return;
    closeShown();
}

void PairingWindowController::closeShown() {
    if (!shown_) return;
    auto shown = std::move(*shown_);
    shown_.reset();
    if (shown.surface) shown.surface->close();
}

void PairingWindowController::userClosed(const std::shared_ptr<PairingPrompt>& prompt) {
    if (!shown_ || shown_->prompt != prompt) return;
    // The surface closed itself; keep it alive until this call returns.
    auto shown = std::move(*shown_);
    shown_.reset();
    prompt->deny();
}

}  // namespace velto::host
