/*
 * Stands in for the host's UI model so that UI code can be tested without a running service.
 * Getters hand back public fields that a test sets, and most actions only add to a count under
 * their own name, though a few also change the field a real action would affect. Neither setting a
 * field nor calling an action tells the observers, so a test calls notify() once the values are in
 * place. Related fields are not kept consistent with each other; that is up to the test.
 */
#pragma once
// A model whose values tests set directly and whose actions are counted.

#include <map>
#include <string>
#include <vector>

#include "VeltoHost/UI/HostUIModel.h"

namespace velto::host::testing {

class FakeHostUIModel : public HostUIModel {
  public:
    // Values.
    bool screenRecording_ = false, accessibility_ = false, screenRecordingRequested_ = false;
    HostUIDesktop desktop_ = HostUIDesktop::x11;
    bool updatesInstalling_ = false, isListening_ = false;
    std::string serviceName_ = "Desk";
    // Independent of isListening_: a test that wants a listening host with a port sets both.
    std::optional<std::uint16_t> port_;
    std::vector<std::string> videoPathLines_, readinessLines_;
    HostQualityMode qualityMode_ = HostQualityMode::automatic;
    bool clipboardReceiveEnabled_ = false;
    // How many stop functions sessions() hands out. There are no session objects behind them.
    int sessionCount = 0;
    // Grows only as far as the highest session stopped, so check its size before reading an index.
    // Stopping only session 2 leaves {0, 0, 1}, and it stays empty until the first stop.
    std::vector<int> emergencyStops;  // per session index
    // The list the UI sees. It can differ from pairStore until reloadPairedDevices() copies the
    // store over it.
    std::vector<PairedDevice> pairedDevices_;
    // What the pair store holds; none: it cannot be read.
    std::optional<std::vector<PairedDevice>> pairStore = std::vector<PairedDevice>{};
    std::optional<std::string> pairingError_;
    bool removingPairing_ = false;
    // Starts with a default state present; a test resets it to show the UI with no cloud state at
    // all.
    std::optional<HostUICloudState> cloudState_ = HostUICloudState{};
    std::string cloudStatusLine_ = "Account: signed out";
    bool cloudIsSigningIn_ = false, cloudIsSigningOut_ = false;
    std::optional<std::string> cloudSignInError_;
    bool observationUnavailable_ = false;
    bool loginItemIsEnabled_ = false, loginItemNeedsApproval_ = false;
    std::optional<std::string> loginItemErrorMessage_;
    bool updaterIsAvailable_ = false, automaticChecksEnabled_ = false, updaterHasController_ = false;
    bool stayReachableWhilePluggedIn_ = false, privacyCurtainEnabled_ = false;
    std::optional<std::string> supportExportError_, signInError_;
    bool isSigningIn_ = false;

    // Calls of the actions, by name.
    std::map<std::string, int> calls;
    // Device IDs given to removePairing(), in call order and with repeats kept.
    std::vector<std::string> removed;

    // Runs the observers from a copy, because one of them may add or remove observers and erasing
    // from the map being walked would break the loop. An observer removed during a round is
    // therefore still called in that round, and one added during it waits for the next, so what an
    // observer captures must live until the round is over.
    void notify() {
        auto observers = observers_;
        for (auto& [token, observer] : observers) observer();
    }

    bool screenRecording() const override { return screenRecording_; }
    bool accessibility() const override { return accessibility_; }
    bool screenRecordingRequested() const override { return screenRecordingRequested_; }
    // The first use of a name creates its entry at 0 before adding one. The keys are plain
    // strings, so a test must spell the method name exactly; a misspelt key reads as 0.
    void refreshPermissions() override { ++calls["refreshPermissions"]; }
    // Records that permission was asked for, not that it was given: screenRecording_ stays as it
    // is until the test changes it.
    void requestScreenRecording() override {
        ++calls["requestScreenRecording"];
        screenRecordingRequested_ = true;
    }
    void requestAccessibility() override { ++calls["requestAccessibility"]; }
    HostUIDesktop desktop() const override { return desktop_; }
    bool desktopAnswering() const override { return desktopAnswering_; }
    bool desktopAnswering_ = true;
    bool pairedDevicesReset() const override { return pairedDevicesReset_; }
    bool pairedDevicesReset_ = false;
    bool updatesInstalling() const override { return updatesInstalling_; }
    bool isListening() const override { return isListening_; }
    std::optional<std::string> notListeningReason() const override { return notListeningReason_; }
    std::optional<std::string> notListeningReason_;
    std::string serviceName() const override { return serviceName_; }
    std::optional<std::string> advertisedName() const override { return advertisedName_; }
    std::optional<std::string> advertisedName_;
    std::optional<std::uint16_t> port() const override { return port_; }
    std::vector<std::string> localAddresses() const override { return localAddresses_; }
    std::vector<std::string> localAddresses_;
    std::vector<std::string> videoPathLines() const override { return videoPathLines_; }
    std::vector<std::string> readinessLines() const override { return readinessLines_; }
    HostQualityMode qualityMode() const override { return qualityMode_; }
    void setQualityMode(HostQualityMode mode) override {
        ++calls["setQualityMode"];
        qualityMode_ = mode;
    }
    bool clipboardReceiveEnabled() const override { return clipboardReceiveEnabled_; }
    // Not counted in calls, unlike setQualityMode(), so a test checks the stored value instead.
    void setClipboardReceiveEnabled(bool enabled) override { clipboardReceiveEnabled_ = enabled; }
    bool stopShortcut_ = true;
    bool stopShortcutAvailable() const override { return stopShortcut_; }
    // What the next ask finds; what the menu shows is the answer of the last ask.
    bool curtainKeyHeld = false;
    // The answer from the last refresh. Setting curtainKeyHeld to true leaves this false until
    // refreshCurtainKey() runs, which lets a test catch a menu that forgets to ask again.
    bool curtainKeyHeldElsewhere_ = false;
    bool curtainKeyHeldElsewhere() const override { return curtainKeyHeldElsewhere_; }
    void refreshCurtainKey() override {
        ++calls["refreshCurtainKey"];
        curtainKeyHeldElsewhere_ = curtainKeyHeld;
    }
    // Returns one function per session, and calling the function at index i stops session i. The
    // list is built anew on each call, so a later change of sessionCount does not affect a list
    // already handed out.
    std::vector<std::function<void()>> sessions() const override {
        std::vector<std::function<void()>> stops;
        // The method is const but the functions it returns must record stops later, hence the
        // cast. It is valid only as long as the model object itself was not declared const.
        auto* self = const_cast<FakeHostUIModel*>(this);
        for (int i = 0; i < sessionCount; ++i) {
            // The index is copied, so each function keeps its own number after the loop moves on.
            // The model is held by plain pointer and must outlive the functions.
            stops.push_back([self, i] {
                // Makes room before counting; the added entries start at 0, so sessions skipped
                // over read as not stopped.
                if (self->emergencyStops.size() <= static_cast<std::size_t>(i))
                    self->emergencyStops.resize(i + 1);
                ++self->emergencyStops[i];
            });
        }
        return stops;
    }
    std::vector<PairedDevice> pairedDevices() const override { return pairedDevices_; }
    std::optional<std::string> pairingError() const override { return pairingError_; }
    std::optional<std::string> pairedDevicesUnreadable() const override { return pairedDevicesUnreadable_; }
    std::optional<std::string> pairedDevicesUnreadable_;
    std::optional<std::string> pairingsUnsaveable() const override { return pairingsUnsaveable_; }
    std::optional<std::string> pairingsUnsaveable_;
    bool removingPairing() const override { return removingPairing_; }
    // Counts the attempt whether or not it succeeds. When the store cannot be read, the error is
    // set and the previous list stays on show. A readable store replaces the list and clears the
    // error, and an empty store counts as readable, so it empties the list.
    void reloadPairedDevices() override {
        ++calls["reloadPairedDevices"];
        if (!pairStore) {
            pairingError_ = "Paired devices could not be read. Try again.";
            return;
        }
        pairedDevices_ = *pairStore;
        pairingError_.reset();
    }
    void sendClipboardToSessions() override { ++calls["sendClipboardToSessions"]; }
    void shareFolderWithSessions() override { ++calls["shareFolderWithSessions"]; }
    void revealReceivedFiles() override { ++calls["revealReceivedFiles"]; }
    void restoreSharedFolders() override { ++calls["restoreSharedFolders"]; }
    // Only notes the request. The device stays in pairedDevices_ and in pairStore until the test
    // takes it out, so a test can look at the UI while a removal is still under way.
    void removePairing(const DeviceID& deviceID) override { removed.push_back(deviceID.rawValue()); }
    std::optional<HostUICloudState> cloudState() const override { return cloudState_; }
    std::string cloudStatusLine() const override { return cloudStatusLine_; }
    bool cloudIsSigningIn() const override { return cloudIsSigningIn_; }
    bool cloudIsSigningOut() const override { return cloudIsSigningOut_; }
    std::optional<std::string> cloudSignInError() const override { return cloudSignInError_; }
    void signOut() override { ++calls["signOut"]; }
    bool observationUnavailable() const override { return observationUnavailable_; }
    bool loginItemIsEnabled() const override { return loginItemIsEnabled_; }
    bool loginItemNeedsApproval() const override { return loginItemNeedsApproval_; }
    std::optional<std::string> loginItemErrorMessage() const override { return loginItemErrorMessage_; }
    // The switch takes effect at once. Approval and error fields are left alone, so a test of a
    // refused or waiting login item sets them itself.
    void loginItemSetEnabled(bool enabled) override {
        ++calls["loginItemSetEnabled"];
        loginItemIsEnabled_ = enabled;
    }
    // Changes no login item field, so a test that wants a refresh to find something new sets the
    // field by hand.
    void loginItemRefresh() override { ++calls["loginItemRefresh"]; }
    void openLoginItemsSettings() override { ++calls["openLoginItemsSettings"]; }
    bool updaterIsAvailable() const override { return updaterIsAvailable_; }
    bool automaticChecksEnabled() const override { return automaticChecksEnabled_; }
    bool updaterHasController() const override { return updaterHasController_; }
    void checkForUpdates() override { ++calls["checkForUpdates"]; }
    void setAutomaticChecksEnabled(bool enabled) override {
        ++calls["setAutomaticChecksEnabled"];
        automaticChecksEnabled_ = enabled;
    }
    bool stayReachableWhilePluggedIn() const override { return stayReachableWhilePluggedIn_; }
    // Stored without a count, as is the privacy curtain setting below.
    void setStayReachableWhilePluggedIn(bool value) override { stayReachableWhilePluggedIn_ = value; }
    bool privacyCurtainEnabled() const override { return privacyCurtainEnabled_; }
    void setPrivacyCurtainEnabled(bool value) override { privacyCurtainEnabled_ = value; }
    std::optional<std::string> supportExportError() const override { return supportExportError_; }
    std::optional<std::string> signInError() const override { return signInError_; }
    bool isSigningIn() const override { return isSigningIn_; }
    void exportSupportReport() override { ++calls["exportSupportReport"]; }
    void clearSupportDiagnostics() override { ++calls["clearSupportDiagnostics"]; }
    // Does not set isSigningIn_, and cancelSignIn() does not clear it; the test moves the UI
    // through those states.
    void signIn() override { ++calls["signIn"]; }
    void cancelSignIn() override { ++calls["cancelSignIn"]; }
    void showSetupWindow() override { ++calls["showSetupWindow"]; }
    void showNoticesWindow() override { ++calls["showNoticesWindow"]; }
    void quit() override { ++calls["quit"]; }
    // Returns the token that removeObserver() needs. Tokens count up from 0 and are not reused
    // after a removal, so an old token cannot remove an observer added later.
    int addObserver(std::function<void()> observer) override {
        observers_[next_] = std::move(observer);
        return next_++;
    }
    // A token that is unknown or already removed does nothing.
    void removeObserver(int token) override { observers_.erase(token); }

  private:
    // Ordered by token, so notify() calls the observers in the order they were added.
    std::map<int, std::function<void()>> observers_;
    int next_ = 0;
};

}  // namespace velto::host::testing
