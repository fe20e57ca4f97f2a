#pragma once
// What the tray menu and the setup window read and call of the app model and the objects it
// owns. The views keep no state: they read these members each time they are drawn and call
// the actions, which start their own main-thread tasks and return at once. Members carry the
// names of the objects they come from (permissions, service, cloud, loginItem, updater,
// reachability, model).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Pairing/PairedDevice.h"
#include "VeltoHost/Settings/HostQualityMode.h"

namespace velto::host {

// Which desktop the host serves: decides how a missing permission is explained.
enum class HostUIDesktop { x11, gnomeWayland };

// `CloudLink.State`, as the views tell it apart.
struct HostUICloudState {
    enum class Kind { signedOut, signingIn, connecting, online, offline, signedOutByServer };
    Kind kind = Kind::signedOut;
    std::string offlineReason;
    bool operator==(const HostUICloudState&) const = default;
};

class HostUIModel {
  public:
    virtual ~HostUIModel() = default;

    // permissions (PermissionsMonitor)
    virtual bool screenRecording() const = 0;
    virtual bool accessibility() const = 0;
    virtual bool screenRecordingRequested() const = 0;
    virtual void refreshPermissions() = 0;
    // The setup window's two requests: mark the request, ask the desktop, read again.
    virtual void requestScreenRecording() = 0;
    virtual void requestAccessibility() = 0;
    virtual HostUIDesktop desktop() const = 0;
    // False while the desktop is on the bus but has not answered yet (GNOME busy at login):
    // its services are then not known to be missing.
    virtual bool desktopAnswering() const { return true; }

    // service (HostService)
    virtual bool updatesInstalling() const = 0;
    virtual bool isListening() const = 0;
    // Why the host does not listen yet, in the user's words (a locked keyring, say).
    virtual std::optional<std::string> notListeningReason() const { return std::nullopt; }
    // The paired-devices list was found damaged and started anew in this run.
    virtual bool pairedDevicesReset() const { return false; }
    virtual std::string serviceName() const = 0;
    // The name under which the local network sees the host now; none while it is not
    // advertised (devices then connect by address).
    virtual std::optional<std::string> advertisedName() const = 0;
    virtual std::optional<std::uint16_t> port() const = 0;
    // This computer's addresses on its local networks, a few at most, for devices that connect
    // by address; read anew on each call.
    virtual std::vector<std::string> localAddresses() const = 0;
    virtual std::vector<std::string> videoPathLines() const = 0;
    virtual std::vector<std::string> readinessLines() const = 0;
    virtual HostQualityMode qualityMode() const = 0;
    virtual void setQualityMode(HostQualityMode mode) = 0;
    virtual bool clipboardReceiveEnabled() const = 0;
    virtual void setClipboardReceiveEnabled(bool enabled) = 0;
    // One emergency stop per live session, in the order of `sessions`; empty when none runs.
    virtual std::vector<std::function<void()>> sessions() const = 0;
    // Whether "Stop Remote Session" has a desktop-wide shortcut (the menu shows it only then).
    virtual bool stopShortcutAvailable() const { return false; }
    // Whether another program holds the curtain's emergency key, as last asked; asked again by
    // `refreshCurtainKey`, each time the menu opens.
    virtual bool curtainKeyHeldElsewhere() const { return false; }
    virtual void refreshCurtainKey() {}
    virtual std::vector<PairedDevice> pairedDevices() const = 0;
    virtual std::optional<std::string> pairingError() const = 0;
    // Why the paired devices cannot be read, naming the file and the cause; none when they can.
    virtual std::optional<std::string> pairedDevicesUnreadable() const { return std::nullopt; }
    // Why a new pairing could not be kept (devices cannot pair meanwhile); none when it could.
    virtual std::optional<std::string> pairingsUnsaveable() const { return std::nullopt; }
    virtual bool removingPairing() const = 0;
    // Re-reads the pair store into `pairedDevices`, or sets `pairingError`.
    virtual void reloadPairedDevices() = 0;
    virtual void sendClipboardToSessions() = 0;
    virtual void shareFolderWithSessions() = 0;
    virtual void revealReceivedFiles() = 0;
    virtual void restoreSharedFolders() = 0;
    virtual void removePairing(const DeviceID& deviceID) = 0;

    // cloud (CloudLink); none when this build has no cloud link.
    virtual std::optional<HostUICloudState> cloudState() const = 0;
    virtual std::string cloudStatusLine() const = 0;
    virtual bool cloudIsSigningIn() const = 0;
    virtual bool cloudIsSigningOut() const = 0;
    virtual std::optional<std::string> cloudSignInError() const = 0;
    virtual void signOut() = 0;

    // reachability (HostReachabilityPolicy)
    virtual bool observationUnavailable() const = 0;

    // loginItem (LaunchAtLoginSetting)
    virtual bool loginItemIsEnabled() const = 0;
    virtual bool loginItemNeedsApproval() const = 0;
    virtual std::optional<std::string> loginItemErrorMessage() const = 0;
    virtual void loginItemSetEnabled(bool enabled) = 0;
    virtual void loginItemRefresh() = 0;
    // Where the user allows a login item that waits for approval.
    virtual void openLoginItemsSettings() = 0;

    // updater (HostUpdater)
    virtual bool updaterIsAvailable() const = 0;
    virtual bool automaticChecksEnabled() const = 0;
    virtual bool updaterHasController() const = 0;
    virtual void checkForUpdates() = 0;
    virtual void setAutomaticChecksEnabled(bool enabled) = 0;

    // model (HostAppModel)
    virtual bool stayReachableWhilePluggedIn() const = 0;
    virtual void setStayReachableWhilePluggedIn(bool value) = 0;
    virtual bool privacyCurtainEnabled() const = 0;
    virtual void setPrivacyCurtainEnabled(bool value) = 0;
    virtual std::optional<std::string> supportExportError() const = 0;
    virtual std::optional<std::string> signInError() const = 0;
    virtual bool isSigningIn() const = 0;
    virtual void exportSupportReport() = 0;
    virtual void clearSupportDiagnostics() = 0;
    virtual void signIn() = 0;
    // Ends the sign-in that waits for the browser.
    virtual void cancelSignIn() = 0;
    virtual void showSetupWindow() = 0;
    virtual void showNoticesWindow() = 0;
    // Asks the application to end; the ordered shut-down follows.
    virtual void quit() = 0;

    // Told after any value above changed; the token removes the observer.
    virtual int addObserver(std::function<void()> observer) = 0;
    virtual void removeObserver(int token) = 0;
};

}  // namespace velto::host
