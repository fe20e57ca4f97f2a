// What the setup window shows for each state of the model.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VeltoHost/UI/FakeHostUIModel.h"
#include "VeltoHost/UI/HostMenu.h"
#include "VeltoHost/UI/SetupView.h"

namespace velto::host {
namespace {

using testing::FakeHostUIModel;
using Kind = HostUICloudState::Kind;
using Button = AccountRow::Button;

// Each row sets a cloud state and three busy flags on a fresh model, then checks the button,
// whether it can be pressed, and the status line. The button and the status are decided
// separately, so they need not tell the same story.
TEST(SetupViewTest, AccountRowByCloudStateAndBusyFlags) {
    struct Case {
        const char* name;
        HostUICloudState state;
        // The first flag is the app's own sign-in, the other two belong to the cloud link. Only
        // the first can turn the button into Cancel.
        bool modelSigningIn, cloudSigningIn, cloudSigningOut;
        Button button;
        bool enabled;
        std::string status;
    };
    const std::string signedOutText = "Use the same Morrowglint account on both devices for away-from-home access.";
    // Signing out comes first, then the app's sign-in, then the cloud state. With all three flags
    // set on a signed-out state, the status reads "Signing out…" and the button is a disabled Sign
    // In, not Cancel. The link's own sign-in only disables the button and leaves the signed-out
    // text. When online, the app's sign-in changes the status but the button stays an enabled Sign
    // Out. An offline state without a reason still prints its brackets, as "offline ()".
    const std::vector<Case> cases = {
        {"signed out", {Kind::signedOut, ""}, false, false, false, Button::signIn, true, signedOutText},
        {"signed out, the app signing in",
         {Kind::signedOut, ""},
         true,
         false,
         false,
         Button::cancelSignIn,
         true,
         "Signing in\u2026"},
        {"signed out, the link signing in",
         {Kind::signedOut, ""},
         false,
         true,
         false,
         Button::signIn,
         false,
         signedOutText},
        {"state signing in, no busy flag",
         {Kind::signingIn, ""},
         false,
         false,
         false,
         Button::signIn,
         true,
         "Signing in\u2026"},
        {"signed out by server",
         {Kind::signedOutByServer, ""},
         false,
         false,
         false,
         Button::signIn,
         true,
         "Your session ended. Sign in again to restore away-from-home access."},
        {"connecting",
         {Kind::connecting, ""},
         false,
         false,
         false,
         Button::signOut,
         true,
         "Connecting\u2026"},
        {"online", {Kind::online, ""}, false, false, false, Button::signOut, true, "Signed in \u00b7 online"},
        {"online, the app signing in",
         {Kind::online, ""},
         true,
         false,
         false,
         Button::signOut,
         true,
         "Signing in\u2026"},
        {"online, signing out",
         {Kind::online, ""},
         false,
         false,
         true,
         Button::signOut,
         false,
         "Signing out\u2026"},
        {"signing out wins over signing in",
         {Kind::signedOut, ""},
         true,
         true,
         true,
         Button::signIn,
         false,
         "Signing out\u2026"},
        {"offline with a reason",
         {Kind::offline, "no network"},
         false,
         false,
         false,
         Button::signOut,
         true,
         "Signed in \u00b7 offline (no network)"},
        {"offline without a reason",
         {Kind::offline, ""},
         false,
         false,
         false,
         Button::signOut,
         true,
         "Signed in \u00b7 offline ()"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        model.cloudState_ = c.state;
        model.isSigningIn_ = c.modelSigningIn;
        model.cloudIsSigningIn_ = c.cloudSigningIn;
        model.cloudIsSigningOut_ = c.cloudSigningOut;
        // The row is copied out, so it stays valid after the temporary view is gone.
        auto account = SetupView::of(model).account;
        // True in each row because each sets a cloud state; signed out is still available. Only a
        // model with no cloud state at all reads as unavailable.
        EXPECT_TRUE(account.available);
        EXPECT_EQ(account.button, c.button);
        // The title follows from the button alone. No row expects Button::none, so the last branch
        // stands for signOut.
        EXPECT_EQ(account.buttonTitle, c.button == Button::signIn         ? "Sign In"
                                       : c.button == Button::cancelSignIn ? "Cancel"
                                                                          : "Sign Out");
        EXPECT_EQ(account.buttonEnabled, c.enabled);
        EXPECT_EQ(account.statusText, c.status);
    }
}

// First only the cloud's error is set and is shown as it is. Then the model's own text is added
// while the cloud's error stays, so the second check proves precedence and not just a replaced
// value.
TEST(SetupViewTest, AccountErrorPrefersTheModelsText) {
    FakeHostUIModel model;
    model.cloudSignInError_ = "cloud failed";
    EXPECT_EQ(SetupView::of(model).account.error, "cloud failed");
    model.signInError_ = "Signing in could not finish. Check your connection and try again.";
    EXPECT_EQ(SetupView::of(model).account.error, model.signInError_);
}

TEST(SetupViewTest, BuildWithoutCloudSaysSoAndOffersNoButton) {
    FakeHostUIModel model;
    // An empty optional stands for a build without cloud. It differs from the signed-out state,
    // which keeps the row available and offers Sign In.
    model.cloudState_.reset();
    auto account = SetupView::of(model).account;
    EXPECT_FALSE(account.available);
    EXPECT_EQ(account.button, Button::none);
    EXPECT_EQ(account.statusText,
              "Away-from-home access is not available in this build. Nearby pairing works without it.");
}

// Each row of the table gives the state of the two permissions and of the desktop, and what the
// summary and both permission rows must then read. The end of the test presses the two grant
// buttons.
TEST(SetupViewTest, PermissionsHeaderRowsAndNote) {
    // How a row that is not granted reads: its status, its button and whether it can be pressed.
    struct Missing {
        std::string status, button;
        bool enabled;
        std::string label;  // with "%" for the row's name
    };
    // Used while the desktop answers: the user can ask for another check, so the button is
    // enabled.
    const Missing checkable{"Not yet allowed", "Check Again", true, "Check % again"};
    // Used while the desktop is silent: the button is disabled, as the check is repeated without
    // the user.
    const Missing waiting{"Not known yet", "Waiting\u2026", false, "%: waiting for GNOME"};
    struct Case {
        const char* name;
        // The input flag goes to the model's accessibility_. The requested flag concerns the
        // screen permission only.
        bool screen, input, requested;
        HostUIDesktop desktop;
        bool answering;
        std::string summary;
        // Expected value of showQuitAndReopen. It is false in each row, also where the screen was
        // requested and is still missing.
        bool note;
        // Set exactly where the permission is missing; a granted row carries no problem text, even
        // while the desktop is silent.
        std::optional<std::string> screenProblem, inputProblem;
        Missing missing;
    };
    const std::string x11Screen =
        "This X server does not let programs read the screen: its shared-memory extension (MIT-SHM) is "
        "missing or "
        "refused.";
    const std::string x11Input =
        "This X server does not accept keyboard and pointer events from programs: its XTEST extension is "
        "missing.";
    const std::string silentDesktop = "GNOME is not answering yet; this is checked again every second.";
    // The summary is chosen in this order: both granted, desktop silent, then what is missing. Two
    // missing permissions are counted, a single one is named. With the screen granted, the input
    // missing and GNOME silent, the summary is "Waiting for GNOME to answer" and does not name the
    // input permission, while the screen row still reads "Allowed". With both granted, the silence
    // no longer shows.
    const std::vector<Case> cases = {
        {"both granted", true, true, false, HostUIDesktop::x11, true, "Required permissions allowed", false,
         std::nullopt, std::nullopt, checkable},
        {"none granted, not requested", false, false, false, HostUIDesktop::x11, true,
         "Allow two permissions to get started", false, x11Screen, x11Input, checkable},
        // Neither desktop lets its user allow what is missing: no advice to quit and reopen
        // after allowing it.
        {"screen requested, still missing", false, true, true, HostUIDesktop::x11, true,
         "Allow Screen Capture to get started", false, x11Screen, std::nullopt, checkable},
        {"screen requested, still missing on GNOME", false, true, true, HostUIDesktop::gnomeWayland, true,
         "Allow Screen Capture to get started", false,
         "GNOME\u2019s screen-cast service is not available in this session.", std::nullopt, checkable},
        {"screen requested and granted", true, false, true, HostUIDesktop::gnomeWayland, true,
         "Allow Keyboard and Pointer Control to get started", false, std::nullopt,
         "GNOME\u2019s remote-desktop service is not available in this session.", checkable},
        // mutter is on the bus but silent (busy at login): nothing is known to be missing yet,
        // and the host asks again by itself.
        {"GNOME not answering yet", false, false, false, HostUIDesktop::gnomeWayland, false,
         "Waiting for GNOME to answer", false, silentDesktop, silentDesktop, waiting},
        {"GNOME not answering, one seen granted before", true, false, false, HostUIDesktop::gnomeWayland, false,
         "Waiting for GNOME to answer", false, std::nullopt, silentDesktop, waiting},
        {"GNOME not answering with both granted", true, true, false, HostUIDesktop::gnomeWayland, false,
         "Required permissions allowed", false, std::nullopt, std::nullopt, waiting},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        model.screenRecording_ = c.screen;
        model.accessibility_ = c.input;
        model.screenRecordingRequested_ = c.requested;
        model.desktop_ = c.desktop;
        model.desktopAnswering_ = c.answering;
        auto view = SetupView::of(model);
        EXPECT_EQ(view.summary, c.summary);
        EXPECT_EQ(view.permissionsGranted, c.screen && c.input);
        EXPECT_EQ(view.showQuitAndReopen, c.note);
        // An assertion and not an expectation, because the next lines index both rows and would
        // read past the end of a shorter list.
        ASSERT_EQ(view.permissions.size(), 2u);
        // The order is part of what is checked: screen first, input second. Both are references
        // into the view, which must stay alive through the loop below.
        auto& screen = view.permissions[0];
        auto& input = view.permissions[1];
        EXPECT_EQ(screen.name, "Screen Capture");
        EXPECT_EQ(input.name, "Keyboard and Pointer Control");
        EXPECT_EQ(screen.problem, c.screenProblem);
        EXPECT_EQ(input.problem, c.inputProblem);
        for (auto* row : {&screen, &input}) {
            SCOPED_TRACE(row->name);
            // A copy, since the pattern serves both rows: "Check % again" becomes "Check Screen
            // Capture again" for the first. The pattern must hold a "%", otherwise find gives npos
            // and replace throws.
            auto label = c.missing.label;
            label.replace(label.find('%'), 1, row->name);
            EXPECT_EQ(row->status, row->granted ? "Allowed" : c.missing.status);
            EXPECT_EQ(row->buttonTitle, row->granted ? "Allowed" : c.missing.button);
            // A granted row can't be pressed, whatever the desktop does. A missing one can be
            // pressed only if its row of the table says so.
            EXPECT_EQ(row->buttonEnabled, !row->granted && c.missing.enabled);
            EXPECT_EQ(row->accessibilityLabel, row->granted ? row->name + " allowed" : label);
        }
    }
    // A fresh model, with neither permission granted. The callbacks of the view reach back into
    // it, so it has to outlive the view.
    FakeHostUIModel model;
    auto view = SetupView::of(model);
    view.permissions[0].grant();
    view.permissions[1].grant();
    // The fake counts calls by method name, so each grant must have led to exactly one request to
    // the model.
    EXPECT_EQ(model.calls["requestScreenRecording"], 1);
    EXPECT_EQ(model.calls["requestAccessibility"], 1);
}

// The nearby line says what the tray says: why nothing listens (the same reason line), how the
// network finds this computer, or that devices must connect by address, and where. How to pair
// is said only while a device can pair.
TEST(SetupViewTest, NearbyLineSaysWhatTheTraySays) {
    const std::string keyring = "Waiting for your login keyring to be unlocked: nearby connections start once it is.";
    // Does not appear in any expected nearby line: in the last two rows it only takes away the
    // advice on how to pair.
    const std::string cause = "Could not read the paired devices at /home/ana/paired-devices.json: Is a directory.";
    struct Case {
        const char* name;
        std::function<void(FakeHostUIModel&)> set;
        std::string nearby;
        std::vector<std::string> addresses;
        // False by default, so the rows that leave it out expect no advice on pairing.
        bool howToPair = false;
    };
    // Shared first step of the rows past the permission check. The lambdas in the table capture it
    // by reference, which holds because both live until the test ends.
    auto granted = [](FakeHostUIModel& m) { m.screenRecording_ = m.accessibility_ = true; };
    // The line is decided step by step: missing permissions, then a reason for not listening, then
    // still starting, then the advertised name or its absence. A locked keyring therefore replaces
    // "Starting nearby connections…" with its reason. The last two rows listen and are advertised
    // as usual, yet hide the pairing advice because paired devices can't be read or kept.
    const std::vector<Case> cases = {
        {"permissions missing", [](FakeHostUIModel&) {}, "Nearby connections start after permissions are allowed.", {}},
        {"permissions allowed, starting", granted, "Starting nearby connections\u2026", {}},
        {"permissions allowed, keyring locked",
         [&](FakeHostUIModel& m) {
             granted(m);
             m.notListeningReason_ = keyring;
         },
         keyring, {}},
        {"listening, advertised",
         [&](FakeHostUIModel& m) {
             granted(m);
             m.isListening_ = true;
             m.advertisedName_ = "Studio PC #2";
             m.port_ = 42661;
             m.localAddresses_ = {"192.168.1.20", "2001:db8::5"};
         },
         "Available nearby as Studio PC #2", {"Connect to 192.168.1.20 port 42661", "Connect to [2001:db8::5]:42661"},
         true},
        {"listening, not advertised (no avahi-daemon)",
         [&](FakeHostUIModel& m) {
             granted(m);
             // advertisedName_ stays unset here, and that alone turns the line into "Not
             // advertised nearby"; the address and the advice on pairing stay.
             m.isListening_ = true;
             m.port_ = 42661;
             m.localAddresses_ = {"192.168.1.20"};
         },
         "Not advertised nearby: devices must connect by address.", {"Connect to 192.168.1.20 port 42661"}, true},
        {"listening, paired devices cannot be read",
         [&](FakeHostUIModel& m) {
             granted(m);
             // Neither this row nor the next sets any local address, so no address lines are
             // expected even though the host listens.
             m.isListening_ = true;
             m.advertisedName_ = "Studio PC";
             m.pairedDevicesUnreadable_ = cause;
         },
         "Available nearby as Studio PC", {}, false},
        {"listening, new pairings cannot be kept",
         [&](FakeHostUIModel& m) {
             granted(m);
             m.isListening_ = true;
             m.advertisedName_ = "Studio PC";
             m.pairingsUnsaveable_ = cause;
         },
         "Available nearby as Studio PC", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        c.set(model);
        auto view = SetupView::of(model);
        EXPECT_EQ(view.nearbyLine, c.nearby);
        EXPECT_EQ(view.addressLines, c.addresses);
        EXPECT_EQ(view.showPairingHowTo, c.howToPair);
        // The tray says the same reason, and lists the same addresses.
        auto items = HostMenu(model).items();
        // Runs only for the row that sets a reason. The menu is built from the same model as the
        // view, so the two can't be compared on different states.
        if (auto reason = model.notListeningReason_) {
            auto* line = findMenuItem(items, "not-listening-reason");
            // Checked for null before its title is read: an entry missing from the menu ends the
            // test here instead of crashing it.
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->title, *reason);
        }
        // Entries are numbered from 0 in the order of the addresses: the row with two looks up
        // "listening-address-0" and "listening-address-1". Rows without addresses skip the loop.
        for (std::size_t i = 0; i < c.addresses.size(); ++i) {
            auto* line = findMenuItem(items, "listening-address-" + std::to_string(i));
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->title, c.addresses[i]);
        }
    }
}

TEST(SetupViewTest, Settings) {
    FakeHostUIModel model;
    model.loginItemNeedsApproval_ = true;
    model.loginItemErrorMessage_ = "Could not change Launch at Login.";
    model.privacyCurtainEnabled_ = true;
    auto view = SetupView::of(model);
    // A login item that waits for approval does not count as enabled. The request for approval and
    // the error from the last change can show at the same time.
    EXPECT_FALSE(view.launchAtLoginEnabled);
    EXPECT_TRUE(view.showApproveLoginItem);
    EXPECT_EQ(view.launchAtLoginError, "Could not change Launch at Login.");
    EXPECT_TRUE(view.privacyCurtainEnabled);
}

}  // namespace
}  // namespace velto::host
