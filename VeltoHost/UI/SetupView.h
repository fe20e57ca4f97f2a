#pragma once
// What the setup window shows, derived from the model each time it is drawn: the permission
// summary and rows, how this computer is found, the privacy and optional settings and the
// account row. Plain values: the window lays them out, tests read them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoHost/UI/HostUIModel.h"

namespace velto::host {

struct PermissionRow {
    std::string name;
    std::string reason;
    bool granted = false;
    // "Allowed" or "Not yet allowed".
    std::string status;
    // What this desktop lacks, while not granted.
    std::optional<std::string> problem;
    std::string buttonTitle;
    bool buttonEnabled = false;
    std::string accessibilityLabel;
    std::function<void()> grant;
};

struct AccountRow {
    // While the sign-in waits for the browser, its Cancel.
    enum class Button { signIn, cancelSignIn, signOut, none };
    // None when this build has no cloud link: the row explains that and offers no button.
    bool available = true;
    std::string statusText;
    Button button = Button::signIn;
    std::string buttonTitle;
    bool buttonEnabled = true;
    std::optional<std::string> error;

    // The status line of the account row: the first of signing out, signing in (from the app),
    // then the link's state.
    static std::string statusTextFor(const HostUICloudState& state, bool cloudIsSigningOut,
                                     bool modelIsSigningIn);
};

struct SetupView {
    bool permissionsGranted = false;
    std::string summary;
    std::vector<PermissionRow> permissions;
    bool showQuitAndReopen = false;
    // Whether and how devices find this computer: its advertised name, or why they cannot.
    std::string nearbyLine;
    // While listening: where a device connects by address.
    std::vector<std::string> addressLines;
    // "Open Morrowglint on your phone or tablet…": only while a device can pair.
    bool showPairingHowTo = false;
    // Said when the paired-devices list cannot be read or saved, or had to be started anew in
    // this run.
    std::optional<std::string> pairedDevicesNotice;
    bool privacyCurtainEnabled = false;
    AccountRow account;
    bool launchAtLoginEnabled = false;
    bool showApproveLoginItem = false;
    std::optional<std::string> launchAtLoginError;

    static SetupView of(HostUIModel& model);
};

}  // namespace velto::host
