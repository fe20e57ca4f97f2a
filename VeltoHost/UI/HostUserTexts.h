/*
 * Holds English source texts that serve both as the default wording and as the keys by which
 * translations are found. QT_TRANSLATE_NOOP only marks a literal for the translation tools and
 * leaves it as it is, so a constant used directly is always English; `uiText` does the lookup when
 * it is called. Strings it has already returned do not follow a later change of language. Editing
 * an English text, even its punctuation, makes a new key, and a translation of the old wording is
 * no longer found. The context in each macro has to equal the one `uiText` passes, or the lookup
 * falls back to English.
 */
#pragma once
// Every text that the tray menu, the setup window and the about window show, in one table so
// that it is reviewed as a whole and handed to Qt's translation tools (context "Morrowglint").
// Texts with "%1" take one argument through `uiText(text, argument)`.

#include <string>
#include <string_view>

#include <QtGlobal>

namespace velto::host::texts {

// Tray icon and windows.
inline constexpr const char* trayToolTip = QT_TRANSLATE_NOOP("Morrowglint", "Morrowglint Host");
inline constexpr const char* setupWindowTitle = QT_TRANSLATE_NOOP("Morrowglint", "Morrowglint Host Setup");
inline constexpr const char* aboutWindowTitle = QT_TRANSLATE_NOOP("Morrowglint", "About Morrowglint Host");

// Tray menu: state lines.
inline constexpr const char* screenRecordingGranted =
    QT_TRANSLATE_NOOP("Morrowglint", "Screen Capture \u2713");
inline constexpr const char* screenRecordingMissing =
    QT_TRANSLATE_NOOP("Morrowglint", "Screen Capture \u2717");
inline constexpr const char* accessibilityGranted = QT_TRANSLATE_NOOP("Morrowglint", "Keyboard and Pointer Control \u2713");
inline constexpr const char* accessibilityMissing = QT_TRANSLATE_NOOP("Morrowglint", "Keyboard and Pointer Control \u2717");
// Goes with `updatesInstalling` in the model.
inline constexpr const char* connectionsPaused =
    QT_TRANSLATE_NOOP("Morrowglint", "Connections paused while update is prepared");
inline constexpr const char* listeningOn = QT_TRANSLATE_NOOP("Morrowglint", "Listening on %1");
// For a host that listens while `advertisedName` has no value. `nearbyNotAdvertised` tells the
// same in the setup window, so the two should change together.
inline constexpr const char* listeningNotAdvertised = QT_TRANSLATE_NOOP(
    "Morrowglint", "Listening, not advertised nearby: devices must connect by address");
// Where a device connects by address: one line per local address of this computer.
inline constexpr const char* connectToAddress = QT_TRANSLATE_NOOP("Morrowglint", "Connect to %1 port %2");
// An IPv6 address contains colons itself, so the brackets show where it ends and the port begins.
// As in the text above, the address is the first argument and the port the second.
inline constexpr const char* connectToIPv6Address = QT_TRANSLATE_NOOP("Morrowglint", "Connect to [%1]:%2");
// Takes the port alone and leaves the address to the reader, so it still makes sense when
// `localAddresses` returns an empty list.
inline constexpr const char* connectToPort =
    QT_TRANSLATE_NOOP("Morrowglint", "Connect to this computer\u2019s address, port %1");
inline constexpr const char* notListening = QT_TRANSLATE_NOOP("Morrowglint", "Not listening");
// Fits a `cloudState` without a value, which means a build with no cloud link; that is not the
// same as being signed out. `accountNotInBuild` is the longer wording for the setup window.
inline constexpr const char* accountUnavailable =
    QT_TRANSLATE_NOOP("Morrowglint", "Account: not available in this build");

// Tray menu: settings.
inline constexpr const char* qualityForNewConnections =
    QT_TRANSLATE_NOOP("Morrowglint", "Quality for New Connections");
// Neither the macro nor `uiText` passes a disambiguation, so a translator sees such a short word
// without its setting, and the same English word used elsewhere in this table would share its
// translation.
inline constexpr const char* qualityAuto = QT_TRANSLATE_NOOP("Morrowglint", "Auto");
inline constexpr const char* qualitySharper = QT_TRANSLATE_NOOP("Morrowglint", "Sharper");
inline constexpr const char* qualitySmoother = QT_TRANSLATE_NOOP("Morrowglint", "Smoother");
inline constexpr const char* qualityDataSaver = QT_TRANSLATE_NOOP("Morrowglint", "Data Saver");
inline constexpr const char* stayReachable =
    QT_TRANSLATE_NOOP("Morrowglint", "Stay Reachable While Plugged In");
// Goes with `observationUnavailable`, where the setting was asked for but power changes cannot be
// watched.
inline constexpr const char* stayReachableUnobserved = QT_TRANSLATE_NOOP(
    "Morrowglint", "Stay Reachable could not monitor power changes. Try enabling it again.");
inline constexpr const char* launchAtLogin = QT_TRANSLATE_NOOP("Morrowglint", "Launch at Login");
inline constexpr const char* launchAtLoginApproval =
    QT_TRANSLATE_NOOP("Morrowglint", "Allow Morrowglint Host in your desktop\u2019s startup applications");
inline constexpr const char* checkForUpdates = QT_TRANSLATE_NOOP("Morrowglint", "Check for Updates\u2026");
inline constexpr const char* automaticallyCheckForUpdates =
    QT_TRANSLATE_NOOP("Morrowglint", "Automatically Check for Updates");

// Tray menu: session commands.
inline constexpr const char* allowClipboardExchange =
    QT_TRANSLATE_NOOP("Morrowglint", "Allow Clipboard Exchange with Paired Device");
// The tray menu wraps only plain and caption lines, at `HostTrayIcon::maxLineWidth`. The label of
// any other entry stays on one line and can widen the menu, so such labels and their translations
// should be short.
inline constexpr const char* sendClipboard =
    QT_TRANSLATE_NOOP("Morrowglint", "Send Clipboard to Paired Device");
inline constexpr const char* pairedDevices = QT_TRANSLATE_NOOP("Morrowglint", "Paired Devices");
inline constexpr const char* noPairedDevices = QT_TRANSLATE_NOOP("Morrowglint", "No paired devices");
// Both this warning and the label of the command below say that sessions stop. If removing a
// pairing ever works differently, both have to be reworded.
inline constexpr const char* removingPairingWarning =
    QT_TRANSLATE_NOOP("Morrowglint", "Removing a pairing stops remote sessions and requires pairing again.");
inline constexpr const char* removePairing =
    QT_TRANSLATE_NOOP("Morrowglint", "Remove Pairing and Stop Sessions");
inline constexpr const char* refreshPairedDevices =
    QT_TRANSLATE_NOOP("Morrowglint", "Refresh Paired Devices");
inline constexpr const char* stopRemoteSession = QT_TRANSLATE_NOOP("Morrowglint", "Stop Remote Session");
// A label for people to read, and translatable like the rest. `applyState` in the tray icon puts
// an item's shortcut text after a tab, so a menu title must not contain a tab of its own.
inline constexpr const char* stopRemoteSessionShortcut = QT_TRANSLATE_NOOP("Morrowglint", "Ctrl+Alt+Period");
inline constexpr const char* shareFolder =
    QT_TRANSLATE_NOOP("Morrowglint", "Share a Folder with Connected Device\u2026");
inline constexpr const char* showReceivedFiles =
    QT_TRANSLATE_NOOP("Morrowglint", "Show Received Files in File Manager");
inline constexpr const char* restoreSharedFolders =
    QT_TRANSLATE_NOOP("Morrowglint", "Restore Shared Folders for Connected Device");
inline constexpr const char* exportSupportReport =
    QT_TRANSLATE_NOOP("Morrowglint", "Export Support Report\u2026");
inline constexpr const char* clearSupportDiagnostics =
    QT_TRANSLATE_NOOP("Morrowglint", "Clear Support Diagnostics");
// The key combination is spelled out here, in `curtainKeyHeldElsewhere` and in
// `privacyCurtainClearing`. A change of the key has to reach all three texts and their
// translations.
inline constexpr const char* curtainAllowed =
    QT_TRANSLATE_NOOP("Morrowglint", "Privacy curtain allowed. Control+Alt+Super+Escape clears it.");
inline constexpr const char* curtainKeyHeldElsewhere = QT_TRANSLATE_NOOP(
    "Morrowglint", "The privacy curtain cannot be used while another program holds Control+Alt+Super+Escape.");
inline constexpr const char* openSetup = QT_TRANSLATE_NOOP("Morrowglint", "Open Setup\u2026");
inline constexpr const char* aboutAndNotices = QT_TRANSLATE_NOOP("Morrowglint", "About and Notices\u2026");
inline constexpr const char* quit = QT_TRANSLATE_NOOP("Morrowglint", "Quit");

// Setup window: header.
inline constexpr const char* setupHeading = QT_TRANSLATE_NOOP("Morrowglint", "Set up Morrowglint Host");
inline constexpr const char* setupSubtitle =
    QT_TRANSLATE_NOOP("Morrowglint", "Connect to this computer from your paired phone or tablet.");
inline constexpr const char* permissionsAllowed =
    QT_TRANSLATE_NOOP("Morrowglint", "Required permissions allowed");
// Says "two" outright, so it is right only while both permissions are missing. With one missing,
// `permissionNeeded` names it: with "Screen Capture" as its argument it reads "Allow Screen
// Capture to get started".
inline constexpr const char* permissionsNeeded =
    QT_TRANSLATE_NOOP("Morrowglint", "Allow two permissions to get started");
// `uiText` inserts an argument without looking it up, so a permission's name has to be translated
// first, as in uiText(permissionNeeded, uiText(screenRecording)).
inline constexpr const char* permissionNeeded = QT_TRANSLATE_NOOP("Morrowglint", "Allow %1 to get started");
// For the time when `desktopAnswering` is false: a permission that reads as missing may then only
// be unknown, so asking the user to allow it would mislead.
inline constexpr const char* permissionsWaitingForDesktop =
    QT_TRANSLATE_NOOP("Morrowglint", "Waiting for GNOME to answer");

// Setup window: permissions. This desktop has no permission prompt: the host can capture and
// control it or it cannot, so the row says what is missing and the button checks again.
inline constexpr const char* requiredPermissions = QT_TRANSLATE_NOOP("Morrowglint", "Required permissions");
// Also suited as the "%1" of the permission texts here, so it has to read well inside a sentence
// as well as on its own.
inline constexpr const char* screenRecording = QT_TRANSLATE_NOOP("Morrowglint", "Screen Capture");
inline constexpr const char* screenRecordingReason =
    QT_TRANSLATE_NOOP("Morrowglint", "Lets your paired devices see this computer\u2019s screen.");
inline constexpr const char* accessibility = QT_TRANSLATE_NOOP("Morrowglint", "Keyboard and Pointer Control");
inline constexpr const char* accessibilityReason =
    QT_TRANSLATE_NOOP("Morrowglint", "Lets your paired devices move the pointer and type on this computer.");
inline constexpr const char* allowed = QT_TRANSLATE_NOOP("Morrowglint", "Allowed");
inline constexpr const char* notYetAllowed = QT_TRANSLATE_NOOP("Morrowglint", "Not yet allowed");
inline constexpr const char* checkAgain = QT_TRANSLATE_NOOP("Morrowglint", "Check Again");
// While GNOME does not answer, whether a permission is allowed is not known, and the host asks
// again by itself every second.
inline constexpr const char* permissionNotKnownYet = QT_TRANSLATE_NOOP("Morrowglint", "Not known yet");
inline constexpr const char* waitingForDesktop = QT_TRANSLATE_NOOP("Morrowglint", "Waiting\u2026");
// These three labels are whole phrases around the name, not pieces joined in code, so a
// translation can move "%1" to where its grammar needs it.
inline constexpr const char* permissionWaitingLabel = QT_TRANSLATE_NOOP("Morrowglint", "%1: waiting for GNOME");
inline constexpr const char* permissionAllowedLabel = QT_TRANSLATE_NOOP("Morrowglint", "%1 allowed");
inline constexpr const char* permissionCheckLabel = QT_TRANSLATE_NOOP("Morrowglint", "Check %1 again");
inline constexpr const char* permissionCheckHint =
    QT_TRANSLATE_NOOP("Morrowglint", "Checks again whether this desktop allows it.");
// The compiler joins the neighbouring literals into one string, and that whole string is the key.
// The space before the closing quote is needed: without it the text would read "ismissing". The
// other texts split over lines depend on the same space.
inline constexpr const char* screenRecordingMissingX11 = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "This X server does not let programs read the screen: its shared-memory extension (MIT-SHM) is "
    "missing or refused.");
inline constexpr const char* accessibilityMissingX11 = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "This X server does not accept keyboard and pointer events from programs: its XTEST extension is "
    "missing.");
// The Wayland counterparts of the two X11 reasons above; `HostUIDesktop` tells the cases apart.
// They blame a GNOME service, where the X11 texts blame an extension of the X server.
inline constexpr const char* screenRecordingMissingWayland =
    QT_TRANSLATE_NOOP("Morrowglint", "GNOME\u2019s screen-cast service is not available in this session.");
inline constexpr const char* accessibilityMissingWayland =
    QT_TRANSLATE_NOOP("Morrowglint", "GNOME\u2019s remote-desktop service is not available in this session.");
// The interval is part of the wording, so a different retry time needs a new text here.
inline constexpr const char* desktopNotAnsweringYet =
    QT_TRANSLATE_NOOP("Morrowglint", "GNOME is not answering yet; this is checked again every second.");
// Goes with `pairedDevicesReset`: the old list is gone and pairing works again. In
// `pairedDevicesUnreadable` below the list still cannot be read, and no device can connect or
// pair.
inline constexpr const char* pairedDevicesReset = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "The list of paired devices was damaged and a new one was started: devices paired before must pair again.");
// The argument comes after a full stop, so it has to be a sentence of its own, such as the reason
// the model returns. The same holds for `pairingsUnsaveable`.
inline constexpr const char* pairedDevicesUnreadable = QT_TRANSLATE_NOOP(
    "Morrowglint", "Paired devices cannot be read, so no device can connect or pair until they can. %1");
// Narrower than the text above: only new pairings are refused here, so it must not suggest that
// paired devices are shut out.
inline constexpr const char* pairingsUnsaveable = QT_TRANSLATE_NOOP(
    "Morrowglint", "New devices cannot pair, because the list of paired devices cannot be saved. %1");
inline constexpr const char* quitAndReopen = QT_TRANSLATE_NOOP(
    "Morrowglint", "After allowing Screen Capture, you may need to quit and reopen Morrowglint Host.");

// Setup window: finding this computer.
inline constexpr const char* findThisComputer = QT_TRANSLATE_NOOP("Morrowglint", "Find this computer");
// One of four alternative status lines: advertised under a name, waiting for permissions,
// starting, and listening without being advertised.
inline constexpr const char* availableNearbyAs = QT_TRANSLATE_NOOP("Morrowglint", "Available nearby as %1");
inline constexpr const char* nearbyAfterPermissions =
    QT_TRANSLATE_NOOP("Morrowglint", "Nearby connections start after permissions are allowed.");
inline constexpr const char* nearbyStarting = QT_TRANSLATE_NOOP("Morrowglint", "Starting nearby connections\u2026");
inline constexpr const char* nearbyNotAdvertised =
    QT_TRANSLATE_NOOP("Morrowglint", "Not advertised nearby: devices must connect by address.");
inline constexpr const char* nearbyHowTo = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "Open Morrowglint on your phone or tablet, choose this computer, and confirm the pairing code.");
// Avahi answers local name and service discovery (mDNS) on Linux. Without it the computer does not
// appear nearby, though connecting by address does not need it.
inline constexpr const char* nearbyTrouble = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "If this computer does not appear, check that avahi-daemon is running and that the firewall lets "
    "the host in, and use the same network on both devices.");

// Setup window: privacy.
inline constexpr const char* privacy = QT_TRANSLATE_NOOP("Morrowglint", "Privacy");
inline constexpr const char* privacyCurtain = QT_TRANSLATE_NOOP("Morrowglint", "Privacy curtain");
inline constexpr const char* privacyCurtainHint = QT_TRANSLATE_NOOP(
    "Morrowglint", "Lets a connected device black out this computer\u2019s screens while it controls them.");
inline constexpr const char* privacyCurtainExplained = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "A paired device that is controlling this computer can black out its screens. The device still sees "
    "and controls the desktop. Available in full-desktop sessions.");
// Warns that the key does two things, clearing the curtain and ending the session; the shorter
// `curtainAllowed` mentions only the first.
inline constexpr const char* privacyCurtainClearing = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "To clear the curtain from this computer, press Control+Alt+Super+Escape. This also ends the remote "
    "session. Some screens, such as the login screen, may not be covered.");

// Setup window: optional settings.
inline constexpr const char* optional = QT_TRANSLATE_NOOP("Morrowglint", "Optional");
inline constexpr const char* accountHeading = QT_TRANSLATE_NOOP("Morrowglint", "Morrowglint Account");
inline constexpr const char* signInInBrowser =
    QT_TRANSLATE_NOOP("Morrowglint", "Sign in with your web browser");
inline constexpr const char* signIn = QT_TRANSLATE_NOOP("Morrowglint", "Sign In");
inline constexpr const char* signOut = QT_TRANSLATE_NOOP("Morrowglint", "Sign Out");
// "Cancel" alone does not say what is cancelled; `cancelSignInName` says it in full for places
// where the button is not seen in its setting.
inline constexpr const char* cancelSignIn = QT_TRANSLATE_NOOP("Morrowglint", "Cancel");
inline constexpr const char* cancelSignInName = QT_TRANSLATE_NOOP("Morrowglint", "Cancel signing in");
inline constexpr const char* cancelSignInHint =
    QT_TRANSLATE_NOOP("Morrowglint", "Stops waiting for the sign-in in your web browser.");
inline constexpr const char* signOutHint =
    QT_TRANSLATE_NOOP("Morrowglint", "Ends cloud access on this computer. Nearby pairings stay available.");
// Signing out is not a `HostUICloudState::Kind`; the model reports it separately through
// `cloudIsSigningOut`. The texts from `accountSigningIn` to `accountOffline` match the six kinds.
inline constexpr const char* accountSigningOut = QT_TRANSLATE_NOOP("Morrowglint", "Signing out\u2026");
inline constexpr const char* accountSigningIn = QT_TRANSLATE_NOOP("Morrowglint", "Signing in\u2026");
inline constexpr const char* accountSignedOut =
    QT_TRANSLATE_NOOP("Morrowglint", "Use the same Morrowglint account on both devices for away-from-home access.");
inline constexpr const char* accountConnecting = QT_TRANSLATE_NOOP("Morrowglint", "Connecting\u2026");
inline constexpr const char* accountOnline = QT_TRANSLATE_NOOP("Morrowglint", "Signed in \u00b7 online");
// Kept apart from `accountSignedOut` because the user did not choose this state and has to sign in
// again to get access back.
inline constexpr const char* accountSignedOutByServer =
    QT_TRANSLATE_NOOP("Morrowglint", "Your session ended. Sign in again to restore away-from-home access.");
inline constexpr const char* accountOffline =
    QT_TRANSLATE_NOOP("Morrowglint", "Signed in \u00b7 offline (%1)");
inline constexpr const char* accountNotInBuild = QT_TRANSLATE_NOOP(
    "Morrowglint", "Away-from-home access is not available in this build. Nearby pairing works without it.");
inline constexpr const char* launchAtLoginHint =
    QT_TRANSLATE_NOOP("Morrowglint", "Starts Morrowglint Host when you sign in to this computer.");
inline constexpr const char* launchAtLoginExplained = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "Keep this computer available after you sign in. Nearby pairing works without a Morrowglint account.");
// Goes with `openLoginItemsSettings` and matters while `loginItemNeedsApproval` is true.
inline constexpr const char* approveStartup =
    QT_TRANSLATE_NOOP("Morrowglint", "Open Startup Applications Folder\u2026");
inline constexpr const char* approveStartupHint =
    QT_TRANSLATE_NOOP("Morrowglint", "Opens the folder of startup applications in your file manager.");
inline constexpr const char* setupFooter = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "Only devices you pair can access this computer. You can stop a remote session from the tray menu.");
// Replaces `setupFooter` on a desktop without a tray, where a mention of the tray menu would lead
// nowhere. It says the button is below, so the layout has to keep `hostMenuButton` under this
// text.
inline constexpr const char* setupFooterNoTray = QT_TRANSLATE_NOOP(
    "Morrowglint",
    "Only devices you pair can access this computer. This desktop shows no tray icons: the host\u2019s menu "
    "is the button below, and closing this window keeps the host running.");
inline constexpr const char* hostMenuButton = QT_TRANSLATE_NOOP("Morrowglint", "Host Menu");

// About window.
inline constexpr const char* productName = QT_TRANSLATE_NOOP("Morrowglint", "Morrowglint Host");
// Needs the overload with two arguments: "2.1" and "7" give "Version 2.1 (7)".
inline constexpr const char* versionLine = QT_TRANSLATE_NOOP("Morrowglint", "Version %1 (%2)");
inline constexpr const char* licensesAndNotices = QT_TRANSLATE_NOOP("Morrowglint", "Licenses and notices");
// Three different cases: no notice files at all, none chosen yet, and a chosen one that cannot be
// read.
inline constexpr const char* noticesMissing =
    QT_TRANSLATE_NOOP("Morrowglint", "The notice files are missing from this build.");
inline constexpr const char* chooseNotice = QT_TRANSLATE_NOOP("Morrowglint", "Choose a notice to read it.");
inline constexpr const char* noticeUnreadable =
    QT_TRANSLATE_NOOP("Morrowglint", "This notice could not be read.");

}  // namespace velto::host::texts

namespace velto::host {

// The text in the user's language (the source text when no translation is installed).
std::string uiText(const char* text);
// Fills the lowest-numbered marker, and the argument must be UTF-8. A text with two markers would
// keep the second: `connectToAddress` with only "desk" gives "Connect to desk port %2".
std::string uiText(const char* text, std::string_view argument);
// The first argument replaces "%1" and the second "%2", wherever a translation puts them, so the
// order in the call follows the numbers and not the sentence.
std::string uiText(const char* text, std::string_view first, std::string_view second);

}  // namespace velto::host
