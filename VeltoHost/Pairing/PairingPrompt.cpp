/*
 * Holds the state of one pairing request and delivers a single decision about it. The window
 * follows the code: it is presented when a code appears and dismissed when the code goes away.
 * Setters tell the observers only about real changes, and approve() or deny() ends the decision
 * stream.
 */
#include "VeltoHost/Pairing/PairingPrompt.h"

#include <vector>

namespace velto::host {

std::shared_ptr<PairingPrompt> PairingPrompt::make(std::string deviceName,
                                                   std::weak_ptr<PairingWindowPresenting> presenter) {
    // Shared ownership is required from the start, because setCode() calls shared_from_this().
    return std::shared_ptr<PairingPrompt>(new PairingPrompt(
        std::move(deviceName), std::move(presenter), BoundedStream<PairingDecision>::make(StreamBuffering::keepOldest(1))));
}

PairingPrompt::PairingPrompt(
    std::string deviceName, std::weak_ptr<PairingWindowPresenting> presenter,
    std::pair<BoundedStream<PairingDecision>, BoundedStream<PairingDecision>::Continuation> stream)
    : deviceName_(std::move(deviceName)),
      decisions_(std::move(stream.first)),
      continuation_(std::move(stream.second)),
      presenter_(std::move(presenter)) {}

void PairingPrompt::setCode(std::optional<std::string> code) {
    if (code == code_) return;
    bool wasPresent = code_.has_value();
    code_ = std::move(code);
    notify();
    bool isPresent = code_.has_value();
    // Replacing one code with another leaves the window up; only the observers hear of it.
    if (wasPresent == isPresent) return;
    auto presenter = presenter_.lock();
    if (!presenter) return;
    if (isPresent) {
        presenter->present(shared_from_this());
    } else {
        presenter->dismiss(shared_from_this());
    }
}

void PairingPrompt::setDeviceName(std::string name) {
    if (name == deviceName_) return;
    deviceName_ = std::move(name);
    notify();
}

void PairingPrompt::setSelectedTier(AuthorizationTier tier) {
    if (tier == selectedTier_) return;
    selectedTier_ = tier;
    notify();
}

void PairingPrompt::setProofReceived(bool received) {
    if (received == proofReceived_) return;
    proofReceived_ = received;
    notify();
}

void PairingPrompt::approve() {
    // Approval needs the proof to have arrived, whereas deny() works without it. Whichever
    // decision comes first stands.
    if (!proofReceived_ || decided_) return;
    decide(PairingDecision::approve(selectedTier_));
}

void PairingPrompt::deny() {
    if (decided_) return;
    decide(PairingDecision::deny());
}

void PairingPrompt::decide(PairingDecision decision) {
    // Set before yielding, so an approve() or deny() made in response does nothing.
    decided_ = true;
    continuation_.yield(std::move(decision));
    continuation_.finish();
}

int PairingPrompt::addObserver(std::function<void()> observer) {
    // Tokens count upwards and are not reused after a removal.
    auto token = ++nextObserver_;
    observers_.emplace(token, std::move(observer));
    return token;
}

void PairingPrompt::removeObserver(int token) { observers_.erase(token); }

void PairingPrompt::notify() {
    // An observer may remove itself while being told.
    std::vector<std::function<void()>> current;
    // Because the round runs over copies, an observer removed by an earlier one is still called
    // this time.
    for (auto& [token, observer] : observers_) current.push_back(observer);
    for (auto& observer : current) observer();
}

}  // namespace velto::host
