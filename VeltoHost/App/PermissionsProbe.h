#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velto::host {

// Reads the two things the host needs of the desktop before it may listen: that it can record
// the screen and that it can post keyboard and pointer events. Main thread; each read is cheap
// and never prompts.
class PermissionsProbe {
public:
    virtual ~PermissionsProbe() = default;
    virtual bool screenRecording() = 0;
    virtual bool accessibility() = 0;
    // Why the last reads could not tell (the desktop does not answer yet), in the user's
    // words; none when they could.
    virtual std::optional<std::string> pendingReason() const { return std::nullopt; }
    // Whether the reads tell something yet: false only while a probe that answers later still
    // waits for its first answer (and not longer than it takes to call the desktop silent).
    virtual bool settled() const { return true; }
    // Told, from any thread, when an answer that came later changed what the reads give.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

// Test double: answers what the test set. Main thread.
class FixedPermissionsProbe final : public PermissionsProbe {
public:
    FixedPermissionsProbe(bool screenRecording = false, bool accessibility = false)
        : screenRecording_(screenRecording), accessibility_(accessibility) {}
    bool screenRecording() override { return screenRecording_; }
    bool accessibility() override { return accessibility_; }
    void set(bool screenRecording, bool accessibility) {
        screenRecording_ = screenRecording;
        accessibility_ = accessibility;
    }
    std::optional<std::string> pendingReason() const override { return pendingReason_; }
    void setPendingReason(std::optional<std::string> reason) { pendingReason_ = std::move(reason); }

private:
    bool screenRecording_;
    bool accessibility_;
    std::optional<std::string> pendingReason_;
};

}  // namespace velto::host
