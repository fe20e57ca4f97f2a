/*
 * Declares the binding that replaces the service-only answers of its base with those of the whole
 * application. Reads are const and return values rather than references into the model, so the UI
 * keeps nothing that a later change could invalidate. The binding shares ownership of the model
 * and stays subscribed to it from construction to destruction.
 */
#pragma once
// `HostUIModel` over the application's `HostAppModel` and the objects it owns: the tray menu and
// the setup window read these and call them, nothing more. Main thread.

#include <memory>

#include "VeltoHost/App/HostAppModel.h"
#include "VeltoHost/UI/HostServiceUIBinding.h"

namespace velto::host {

class HostAppModelUIBinding final : public HostServiceUIBinding {
  public:
    // The model must not be null: it is dereferenced at once for the service and the
    // subscriptions. The executor is where coroutine commands run.
    HostAppModelUIBinding(std::shared_ptr<HostAppModel> model, boost::asio::any_io_executor mainExecutor);
    // Removes the observers, which hold a pointer to this object.
    ~HostAppModelUIBinding() override;

    bool screenRecording() const override;
    bool accessibility() const override;
    std::optional<std::string> notListeningReason() const override;
    bool screenRecordingRequested() const override;
    void refreshPermissions() override;
    // Marks the request as made and then refreshes; the answer is read with screenRecording().
    void requestScreenRecording() override;
    void requestAccessibility() override;
    HostUIDesktop desktop() const override;
    bool desktopAnswering() const override;
    bool pairedDevicesReset() const override;

    void setQualityMode(HostQualityMode mode) override;

    // Empty when the cloud account is not available.
    std::optional<HostUICloudState> cloudState() const override;
    std::string cloudStatusLine() const override;
    bool cloudIsSigningIn() const override;
    bool cloudIsSigningOut() const override;
    std::optional<std::string> cloudSignInError() const override;
    void signOut() override;

    bool observationUnavailable() const override;

    bool loginItemIsEnabled() const override;
    bool loginItemNeedsApproval() const override;
    std::optional<std::string> loginItemErrorMessage() const override;
    void loginItemSetEnabled(bool enabled) override;
    void loginItemRefresh() override;
    // Opens the user's autostart folder, creating it if needed.
    void openLoginItemsSettings() override;

    bool updaterIsAvailable() const override;
    bool automaticChecksEnabled() const override;
    bool updaterHasController() const override;
    void checkForUpdates() override;
    void setAutomaticChecksEnabled(bool enabled) override;

    bool stayReachableWhilePluggedIn() const override;
    void setStayReachableWhilePluggedIn(bool value) override;
    bool privacyCurtainEnabled() const override;
    void setPrivacyCurtainEnabled(bool value) override;
    std::optional<std::string> supportExportError() const override;
    std::optional<std::string> signInError() const override;
    bool isSigningIn() const override;
    void exportSupportReport() override;
    void signIn() override;
    void cancelSignIn() override;
    void showSetupWindow() override;
    void showNoticesWindow() override;
    void quit() override;
    bool stopShortcutAvailable() const override;
    bool curtainKeyHeldElsewhere() const override;
    void refreshCurtainKey() override;

  private:
    // Shared, so the objects referred to by unobserve_ last as long as the binding.
    std::shared_ptr<HostAppModel> model_;
    // One entry per observed object, filled in the constructor and run once in the destructor.
    std::vector<std::function<void()>> unobserve_;
};

}  // namespace velto::host
