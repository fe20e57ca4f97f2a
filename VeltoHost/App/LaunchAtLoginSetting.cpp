/*
 * Mirrors the backend's login item status in two flags and keeps the outcome of the last change as
 * an optional message. A change goes to the backend first, and the flags are then read back from
 * it.
 */
#include "VeltoHost/App/LaunchAtLoginSetting.h"

#include "VeltoCore/Support/Log.h"

namespace velto::host {

LaunchAtLoginSetting::LaunchAtLoginSetting(std::shared_ptr<LaunchAtLoginBackend> backend)
    : backend_(std::move(backend)) {
    refresh();
}

void LaunchAtLoginSetting::refresh() {
    auto status = backend_->status();
    // An item awaiting approval counts as not enabled; notRegistered and notFound leave both flags
    // false.
    observers_.store(isEnabled_, status == LoginItemStatus::enabled);
    observers_.store(needsApproval_, status == LoginItemStatus::requiresApproval);
}

void LaunchAtLoginSetting::setEnabled(bool enabled) {
    try {
        if (enabled) {
            backend_->registerItem();
        } else {
            backend_->unregisterItem();
        }
        // A success clears the message of an earlier failure.
        observers_.store(errorMessage_, std::optional<std::string>());
    } catch (const std::exception& error) {
        Log(logsubsystem::host, "login-item").error(std::string("launch at login not changed: ") + error.what());
        observers_.store(errorMessage_, std::optional<std::string>(failureText));
    }
    // Needed after a failure too, since the flags never follow the requested value.
    refresh();
}

}  // namespace velto::host
