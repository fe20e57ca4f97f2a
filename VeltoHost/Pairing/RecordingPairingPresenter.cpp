/*
 * Stands in for the window by logging present and dismiss calls and keeping the prompt last
 * presented, all under one mutex.
 */
#include "VeltoHost/Pairing/RecordingPairingPresenter.h"

namespace velto::host {

void RecordingPairingPresenter::present(const std::shared_ptr<PairingPrompt>& prompt) {
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::present, prompt});
    shown_ = prompt;
}

void RecordingPairingPresenter::dismiss(const std::shared_ptr<PairingPrompt>& prompt) {
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::dismiss, prompt});
    // Dismissing a prompt that is not the shown one is logged but leaves the shown one in place.
    if (shown_ == prompt) shown_.reset();
}

std::shared_ptr<PairingPrompt> RecordingPairingPresenter::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<RecordingPairingPresenter::Event> RecordingPairingPresenter::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void RecordingPairingPresenter::closeByUser() {
    std::shared_ptr<PairingPrompt> prompt;
    {
        std::lock_guard lock(mutex_);
        prompt = std::move(shown_);
        shown_.reset();
    }
    // Denied after the lock is released: if the denial leads back into dismiss, that call can take
    // the mutex instead of deadlocking.
    if (prompt) prompt->deny();
}

}  // namespace velto::host
