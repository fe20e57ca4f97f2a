#include "VeltoHost/UI/SetupView.h"

#include "VeltoHost/UI/HostMenu.h"
#include "VeltoHost/UI/HostUserTexts.h"

namespace velto::host {

namespace {

// `silent`: the desktop has not answered yet, so a permission not seen granted is not known to
// be missing, and checking again by hand adds nothing to the check every second.
PermissionRow permissionRow(const char* name, const char* reason, bool granted, bool silent, const char* problem,
                            std::function<void()> grant) {
    PermissionRow row;
    row.name = uiText(name);
    row.reason = uiText(reason);
    row.granted = granted;
    if (!granted) row.problem = uiText(problem);
    if (granted) {
        row.status = uiText(texts::allowed);
        row.buttonTitle = uiText(texts::allowed);
        row.accessibilityLabel = uiText(texts::permissionAllowedLabel, row.name);
    } else if (silent) {
        row.status = uiText(texts::permissionNotKnownYet);
        row.buttonTitle = uiText(texts::waitingForDesktop);
        row.accessibilityLabel = uiText(texts::permissionWaitingLabel, row.name);
    } else {
        row.status = uiText(texts::notYetAllowed);
        row.buttonTitle = uiText(texts::checkAgain);
        row.buttonEnabled = true;
        row.accessibilityLabel = uiText(texts::permissionCheckLabel, row.name);
    }
    row.grant = std::move(grant);
    return row;
}

// Whether this desktop lets its user give a permission that the host lacks. Neither desktop
// served here does: X11 lacks an extension, GNOME a service, and nothing can be allowed, so the
// advice to quit and reopen after allowing would only mislead.
bool permissionsCanBeGiven(HostUIDesktop desktop) {
    switch (desktop) {
        case HostUIDesktop::x11:
        case HostUIDesktop::gnomeWayland:
            return false;
    }
    return false;
}

}  // namespace

std::string AccountRow::statusTextFor(const HostUICloudState& state, bool cloudIsSigningOut,
                                      bool modelIsSigningIn) {
    using Kind = HostUICloudState::Kind;
    if (cloudIsSigningOut) return uiText(texts::accountSigningOut);
    if (modelIsSigningIn) return uiText(texts::accountSigningIn);
    switch (state.kind) {
        case Kind::signedOut:
            return uiText(texts::accountSignedOut);
        case Kind::signingIn:
            return uiText(texts::accountSigningIn);
        case Kind::connecting:
            return uiText(texts::accountConnecting);
        case Kind::online:
            return uiText(texts::accountOnline);
        case Kind::signedOutByServer:
            return uiText(texts::accountSignedOutByServer);
        case Kind::offline:
            return uiText(texts::accountOffline, state.offlineReason);
    }
    return {};
}

SetupView SetupView::of(HostUIModel& model) {
    auto& m = model;
    SetupView view;
    bool wayland = m.desktop() == HostUIDesktop::gnomeWayland;
    // A silent mutter has not refused anything yet: say it is being waited for.
    bool silent = wayland && !m.desktopAnswering();
    view.permissionsGranted = m.screenRecording() && m.accessibility();
    view.permissions.push_back(
        permissionRow(texts::screenRecording, texts::screenRecordingReason, m.screenRecording(), silent,
                      silent    ? texts::desktopNotAnsweringYet
                      : wayland ? texts::screenRecordingMissingWayland
                                : texts::screenRecordingMissingX11,
                      [&m] { m.requestScreenRecording(); }));
    view.permissions.push_back(
        permissionRow(texts::accessibility, texts::accessibilityReason, m.accessibility(), silent,
                      silent    ? texts::desktopNotAnsweringYet
                      : wayland ? texts::accessibilityMissingWayland
                                : texts::accessibilityMissingX11,
                      [&m] { m.requestAccessibility(); }));
    // The headline counts what is missing, or says what is waited for.
    if (view.permissionsGranted) {
        view.summary = uiText(texts::permissionsAllowed);
    } else if (silent) {
        view.summary = uiText(texts::permissionsWaitingForDesktop);
    } else if (m.screenRecording() || m.accessibility()) {
        view.summary = uiText(texts::permissionNeeded, m.screenRecording() ? view.permissions[1].name
                                                                          : view.permissions[0].name);
    } else {
        view.summary = uiText(texts::permissionsNeeded);
    }
    view.showQuitAndReopen =
        permissionsCanBeGiven(m.desktop()) && m.screenRecordingRequested() && !m.screenRecording();
    // The same reasons as the tray's: what the start waits for, or why it stopped.
    if (m.isListening()) {
        auto name = m.advertisedName();
        view.nearbyLine = name ? uiText(texts::availableNearbyAs, *name) : uiText(texts::nearbyNotAdvertised);
        view.addressLines = connectLines(m);
    } else if (auto reason = m.notListeningReason()) {
        view.nearbyLine = *reason;
    } else {
        view.nearbyLine = uiText(view.permissionsGranted ? texts::nearbyStarting : texts::nearbyAfterPermissions);
    }
    // How to pair, only while a device can: the host listens and can read and keep pairings.
    view.showPairingHowTo = m.isListening() && !m.pairedDevicesUnreadable() && !m.pairingsUnsaveable();
    if (auto unreadable = m.pairedDevicesUnreadable()) {
        view.pairedDevicesNotice = uiText(texts::pairedDevicesUnreadable, *unreadable);
    } else if (auto unsaveable = m.pairingsUnsaveable()) {
        view.pairedDevicesNotice = uiText(texts::pairingsUnsaveable, *unsaveable);
    } else if (m.pairedDevicesReset()) {
        view.pairedDevicesNotice = uiText(texts::pairedDevicesReset);
    }
    view.privacyCurtainEnabled = m.privacyCurtainEnabled();

    auto& account = view.account;
    if (auto state = m.cloudState()) {
        using Kind = HostUICloudState::Kind;
        bool signedOut = state->kind == Kind::signedOut || state->kind == Kind::signingIn ||
                         state->kind == Kind::signedOutByServer;
        account.statusText = AccountRow::statusTextFor(*state, m.cloudIsSigningOut(), m.isSigningIn());
        if (signedOut && m.isSigningIn() && !m.cloudIsSigningOut()) {
            account.button = AccountRow::Button::cancelSignIn;
            account.buttonTitle = uiText(texts::cancelSignIn);
            account.buttonEnabled = true;
        } else if (signedOut) {
            account.button = AccountRow::Button::signIn;
            account.buttonTitle = uiText(texts::signIn);
            account.buttonEnabled = !m.isSigningIn() && !m.cloudIsSigningIn() && !m.cloudIsSigningOut();
        } else {
            account.button = AccountRow::Button::signOut;
            account.buttonTitle = uiText(texts::signOut);
            account.buttonEnabled = !m.cloudIsSigningOut();
        }
        account.error = m.signInError();
        if (!account.error) account.error = m.cloudSignInError();
    } else {
        account.available = false;
        account.statusText = uiText(texts::accountNotInBuild);
        account.button = AccountRow::Button::none;
        account.buttonEnabled = false;
    }

    view.launchAtLoginEnabled = m.loginItemIsEnabled();
    view.showApproveLoginItem = m.loginItemNeedsApproval();
    view.launchAtLoginError = m.loginItemErrorMessage();
    return view;
}

}  // namespace velto::host
