#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeltoHost/App/LaunchAtLoginBackend.h"
#include "VeltoHost/App/ObserverList.h"

namespace velto::host {

// Whether the host starts when the user logs in. Keeps no preference of its own: the desktop's
// registration is the truth, read again after every change and whenever a view shows it.
// Main thread only.
class LaunchAtLoginSetting {
public:
    static constexpr const char* failureText =
        "Could not change Launch at Login. Try again, or check the startup applications in your desktop's settings.";

    // Reads the status once.
    explicit LaunchAtLoginSetting(std::shared_ptr<LaunchAtLoginBackend> backend);

    void refresh();
    void setEnabled(bool enabled);

    bool isEnabled() const { return isEnabled_; }
    bool needsApproval() const { return needsApproval_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    std::shared_ptr<LaunchAtLoginBackend> backend_;
    bool isEnabled_ = false;
    bool needsApproval_ = false;
    std::optional<std::string> errorMessage_;
    ObserverList observers_;
};

}  // namespace velto::host
