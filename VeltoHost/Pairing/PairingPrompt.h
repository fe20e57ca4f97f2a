#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoHost/Pairing/PairingDecision.h"
#include "VeltoHost/Pairing/PairingWindowPresenting.h"

namespace velto::host {

// One session's pairing window model, confined to the main thread. The session sets the
// device name, the code (present opens the window, absent dismisses it) and whether the
// client proved the code; the user's one decision comes back on `decisions()`, which may be
// read from any executor.
class PairingPrompt : public std::enable_shared_from_this<PairingPrompt> {
public:
    static std::shared_ptr<PairingPrompt> make(std::string deviceName,
                                               std::weak_ptr<PairingWindowPresenting> presenter);
    PairingPrompt(const PairingPrompt&) = delete;
    PairingPrompt& operator=(const PairingPrompt&) = delete;

    const std::optional<std::string>& code() const { return code_; }
    // From absent to present asks the presenter to present the prompt, from present to absent
    // to dismiss it; another change only shows the new digits.
    void setCode(std::optional<std::string> code);

    const std::string& deviceName() const { return deviceName_; }
    void setDeviceName(std::string name);

    AuthorizationTier selectedTier() const { return selectedTier_; }
    void setSelectedTier(AuthorizationTier tier);

    bool proofReceived() const { return proofReceived_; }
    void setProofReceived(bool received);

    bool decided() const { return decided_; }
    // Allow: only after the proof, and only once.
    void approve();
    // Deny works before the proof too; only once.
    void deny();

    // At most one decision, then the end; a decision made before anybody reads is kept.
    BoundedStream<PairingDecision>& decisions() { return decisions_; }

    // Called after an observed value changed; an equal value notifies nobody.
    int addObserver(std::function<void()> observer);
    void removeObserver(int token);

private:
    PairingPrompt(std::string deviceName, std::weak_ptr<PairingWindowPresenting> presenter,
                  std::pair<BoundedStream<PairingDecision>, BoundedStream<PairingDecision>::Continuation> stream);
    void notify();
    void decide(PairingDecision decision);

    std::optional<std::string> code_;
    std::string deviceName_;
    AuthorizationTier selectedTier_ = AuthorizationTier::viewOnly;
    bool proofReceived_ = false;
    bool decided_ = false;
    BoundedStream<PairingDecision> decisions_;
    BoundedStream<PairingDecision>::Continuation continuation_;
    std::weak_ptr<PairingWindowPresenting> presenter_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace velto::host
