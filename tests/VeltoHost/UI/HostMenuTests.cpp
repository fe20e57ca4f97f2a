// The tray menu's items as the model makes them: what is shown, enabled and checked, and what
// choosing an item does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoHost/UI/FakeHostUIModel.h"
#include "VeltoHost/UI/HostMenu.h"
#include "VeltoHost/UI/SetupView.h"

namespace velto::host {
namespace {

using testing::FakeHostUIModel;

// Turns one level of a menu into a list of ids, so that an order can be compared as a single
// vector. Separators become "-", which makes the grouping part of the comparison. Submenus are not
// entered: a test that wants their ids passes the children of the item.
std::vector<std::string> ids(const std::vector<HostMenuItem>& items) {
    std::vector<std::string> result;
    for (auto& item : items) result.push_back(item.kind == HostMenuItem::Kind::separator ? "-" : item.id);
    return result;
}

// Looks an item up by id and records a failure when it is missing, then hands back an empty static
// item so the test can go on without dereferencing null. The search also reaches items inside
// submenus, as the lookups of "pairing-error" and "quality-Data Saver" show. The reference is good
// only as long as the vector searched, so callers keep the vector in a local or use the result
// within the same expression.
const HostMenuItem& item(const std::vector<HostMenuItem>& items, const std::string& id) {
    static const HostMenuItem absent{};
    auto* found = findMenuItem(items, id);
    EXPECT_NE(found, nullptr) << id;
    return found ? *found : absent;
}

// The id is one character repeated 32 times, so a test can spell the expected item id as a prefix
// plus std::string(32, 'a'). Two devices in one list need different fill characters.
PairedDevice device(const std::string& name, char fill) {
    return PairedDevice{
        DeviceID::make(std::string(32, fill)).value(), name, Bytes(65, 4), AuthorizationTier::full, {}};
}

TEST(HostMenuTest, StateLinesFollowTheModel) {
    struct Case {
        const char* name;
        std::function<void(FakeHostUIModel&)> set;
        // Only the beginning of the menu, up to the separator after the account item. What follows
        // is left to the other tests, so a new command further down does not break these cases.
        std::vector<std::string> firstIds;
        // The titles of the lines before the first separator. They share their index with the
        // items, so titles[i] belongs to firstIds[i].
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"nothing granted, not listening",
         [](FakeHostUIModel&) {},
         {"screen-recording", "accessibility", "not-listening", "-", "account", "-"},
         {"Screen Capture \u2717", "Keyboard and Pointer Control \u2717", "Not listening"}},
        {"waiting for the keyring",
         [](FakeHostUIModel& m) { m.notListeningReason_ = "Waiting for your login keyring to be unlocked"; },
         {"screen-recording", "accessibility", "not-listening", "not-listening-reason", "-", "account", "-"},
         {"Screen Capture \u2717", "Keyboard and Pointer Control \u2717", "Not listening",
          "Waiting for your login keyring to be unlocked"}},
        {"both granted, listening without a port, not yet advertised",
         [](FakeHostUIModel& m) {
             // The port is left as the fake has it, so no address line follows. With no advertised
             // name either, the line is "listening-not-advertised" rather than "listening".
             m.screenRecording_ = m.accessibility_ = true;
             m.isListening_ = true;
         },
         {"screen-recording", "accessibility", "listening-not-advertised", "-", "account", "-"},
         {"Screen Capture \u2713", "Keyboard and Pointer Control \u2713",
          "Listening, not advertised nearby: devices must connect by address"}},
        {"advertised under the name the network gave, with its addresses",
         [](FakeHostUIModel& m) {
             m.isListening_ = true;
             // Having an advertised name is what changes the line from "listening-not-advertised"
             // to "listening", and the name goes into its title.
             m.advertisedName_ = "Desk #2";
             m.port_ = 52011;
             m.localAddresses_ = {"192.168.1.20", "10.0.0.7", "fd00::20"};
         },
         {"screen-recording", "accessibility", "listening", "listening-address-0", "listening-address-1",
          "listening-address-2", "-", "account", "-"},
         {"Screen Capture \u2717", "Keyboard and Pointer Control \u2717", "Listening on Desk #2",
          "Connect to 192.168.1.20 port 52011", "Connect to 10.0.0.7 port 52011", "Connect to [fd00::20]:52011"}},
        {"not advertised, on a port, no network address known",
         [](FakeHostUIModel& m) {
             m.isListening_ = true;
             // A port without any address still gives one line, numbered 0, so that the user
             // learns the port even when the address has to be found elsewhere.
             m.port_ = 52011;
         },
         {"screen-recording", "accessibility", "listening-not-advertised", "listening-address-0", "-", "account",
          "-"},
         {"Screen Capture \u2717", "Keyboard and Pointer Control \u2717",
          "Listening, not advertised nearby: devices must connect by address",
          "Connect to this computer\u2019s address, port 52011"}},
        {"update being prepared, diagnostics lines",
         [](FakeHostUIModel& m) {
             // The pause is a line of its own ahead of the listening state and does not replace
             // it: both "connections-paused" and "not-listening" are expected. The video and
             // readiness lines come after them, each kind numbered from 0.
             m.updatesInstalling_ = true;
             m.videoPathLines_ = {"Video: hardware", "Video: software"};
             m.readinessLines_ = {"Display ready"};
         },
         {"screen-recording", "accessibility", "connections-paused", "not-listening", "video-path-0",
          "video-path-1", "readiness-0", "-", "account", "-"},
         {"Screen Capture \u2717", "Keyboard and Pointer Control \u2717", "Connections paused while update is prepared",
          "Not listening", "Video: hardware", "Video: software", "Display ready"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        c.set(model);
        auto items = HostMenu(model).items();
        auto all = ids(items);
        // This has to stop the case, because the range built next would run past the end of a
        // shorter menu.
        ASSERT_GE(all.size(), c.firstIds.size());
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.firstIds.size())),
                  c.firstIds);
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            EXPECT_EQ(items[i].title, c.titles[i]);
            // State lines only inform, so none of them can be chosen.
            EXPECT_FALSE(items[i].enabled);
        }
        // No case touches the account, so its title must stay the same whatever the listening
        // state is.
        EXPECT_EQ(item(items, "account").title, "Account: signed out");
    }
}

TEST(HostMenuTest, SessionCommandsFollowTheSessions) {
    const std::vector<std::string> sessionCommands = {"send-clipboard", "stop-remote-session", "share-folder",
                                                      "show-received-files", "restore-shared-folders"};
    // Zero is the boundary; one and three must behave alike, since a command goes to however many
    // sessions there are.
    for (int sessions : {0, 1, 3}) {
        SCOPED_TRACE(sessions);
        FakeHostUIModel model;
        model.sessionCount = sessions;
        auto items = HostMenu(model).items();
        // Without a session these commands are disabled, not left out: item() would report a
        // missing one. The menu thus keeps its shape when sessions come and go.
        for (auto& id : sessionCommands) EXPECT_EQ(item(items, id).enabled, sessions > 0) << id;
        // These do not depend on a session, which the round with zero sessions is there to prove.
        for (auto id : {"allow-clipboard-exchange", "export-support-report", "clear-support-diagnostics",
                        "open-setup", "about-and-notices", "quit", "paired-devices", "quality",
                        "stay-reachable", "launch-at-login"}) {
            EXPECT_TRUE(item(items, id).enabled) << id;
        }
    }
}

TEST(HostMenuTest, CommandsCallTheirOperation) {
    struct Case {
        const char* id;
        const char* call;
    };
    const std::vector<Case> cases = {
        {"send-clipboard", "sendClipboardToSessions"},
        {"share-folder", "shareFolderWithSessions"},
        {"show-received-files", "revealReceivedFiles"},
        {"restore-shared-folders", "restoreSharedFolders"},
        {"export-support-report", "exportSupportReport"},
        {"clear-support-diagnostics", "clearSupportDiagnostics"},
        {"open-setup", "showSetupWindow"},
        {"about-and-notices", "showNoticesWindow"},
        {"quit", "quit"},
        {"refresh-paired-devices", "reloadPairedDevices"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeHostUIModel model;
        // The four clipboard, folder and file commands at the head of the table are enabled only
        // while a session exists.
        model.sessionCount = 1;
        auto items = HostMenu(model).items();
        item(items, c.id).choose();
        // Exactly one call is expected, so an item that reaches its operation twice fails as well.
        // An operation that was not called reads as 0.
        EXPECT_EQ(model.calls[c.call], 1);
    }
}

TEST(HostMenuTest, StopEmergencyStopsEachSessionOfThatMomentOnce) {
    FakeHostUIModel model;
    model.sessionCount = 3;
    HostMenu menu(model);
    // The items are made once, with three sessions, and the same stop item is chosen twice. The
    // sessions are therefore looked up at the moment of choosing, not when the menu was made: the
    // counts go from {1, 1, 1} to {2, 2, 1} after one session has gone.
    auto items = menu.items();
    auto& stop = item(items, "stop-remote-session");
    EXPECT_TRUE(stop.destructive);
    EXPECT_EQ(stop.title, "Stop Remote Session");
    stop.choose();
    EXPECT_EQ(model.emergencyStops, (std::vector<int>{1, 1, 1}));
    // A session that ended meanwhile is not asked again; the others get their second call,
    // which the session itself ignores.
    model.sessionCount = 2;
    stop.choose();
    EXPECT_EQ(model.emergencyStops, (std::vector<int>{2, 2, 1}));
}

TEST(HostMenuTest, CheckableItemsWriteTheOppositeValue) {
    struct Case {
        const char* id;
        // Reads the model itself, so that a check mark that changes without the setting behind it
        // being written does not pass.
        std::function<bool(FakeHostUIModel&)> value;
    };
    const std::vector<Case> cases = {
        {"stay-reachable", [](FakeHostUIModel& m) { return m.stayReachableWhilePluggedIn_; }},
        {"launch-at-login", [](FakeHostUIModel& m) { return m.loginItemIsEnabled_; }},
        {"allow-clipboard-exchange", [](FakeHostUIModel& m) { return m.clipboardReceiveEnabled_; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeHostUIModel model;
        HostMenu menu(model);
        // The items are fetched anew for every look and every choice, because a list made earlier
        // keeps the mark it was made with. The value goes from false to true and back to false,
        // which shows that choosing toggles and does not just switch on.
        EXPECT_FALSE(item(menu.items(), c.id).checked);
        item(menu.items(), c.id).choose();
        EXPECT_TRUE(c.value(model));
        EXPECT_TRUE(item(menu.items(), c.id).checked);
        item(menu.items(), c.id).choose();
        EXPECT_FALSE(c.value(model));
    }
}

TEST(HostMenuTest, QualityChoiceShowsAndSetsTheServiceMode) {
    FakeHostUIModel model;
    // A mode other than the first entry, so that the mark at index 2 can only come from the model.
    model.qualityMode_ = HostQualityMode::smoother;
    HostMenu menu(model);
    auto items = menu.items();
    auto& quality = item(items, "quality");
    EXPECT_EQ(quality.title, "Quality for New Connections");
    EXPECT_TRUE(quality.exclusive) << "a quality mode is one of four";
    std::vector<std::string> titles;
    std::vector<bool> checked;
    for (auto& entry : quality.children) {
        titles.push_back(entry.title);
        checked.push_back(entry.checked);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Auto", "Sharper", "Smoother", "Data Saver"}));
    EXPECT_EQ(checked, (std::vector<bool>{false, false, true, false}));
    // Index 3 is "Data Saver" in the order checked above.
    quality.children[3].choose();
    EXPECT_EQ(model.qualityMode_, HostQualityMode::dataSaver);
    // The id is "quality-" plus the title, space included. A new list is needed here, since the
    // children of the old one still carry the mark on "Smoother".
    EXPECT_TRUE(item(menu.items(), "quality-Data Saver").checked);
}

// The shortcut is named only where the desktop hands it to the host (a key grab on X11); where
// it cannot work (GNOME on Wayland) the item shows none.
TEST(HostMenuTest, StopRemoteSessionNamesItsShortcutOnlyWhereItWorks) {
    FakeHostUIModel model;
    for (bool available : {true, false}) {
        model.stopShortcut_ = available;
        auto items = HostMenu(model).items();
        auto& stop = item(items, "stop-remote-session");
        // The two fields describe the same keys: one with the character itself, the other with the
        // key's name written out for display. Both are empty together, so an item never shows a
        // shortcut that it does not have.
        EXPECT_EQ(stop.shortcut, available ? "Ctrl+Alt+." : "");
        EXPECT_EQ(stop.shortcutText, available ? "Ctrl+Alt+Period" : "");
    }
}

TEST(HostMenuTest, PairedDevicesAreReadAgainOnEveryOpen) {
    FakeHostUIModel model;
    HostMenu menu(model);
    // Opening the menu is what has the model read the paired devices again. The order in this test
    // is therefore the same each time: change the store, call willOpen(), then take the items.
    menu.willOpen();
    // With nothing paired the submenu holds a line that says so instead of being empty, and the
    // refresh command stays at its end.
    EXPECT_EQ(ids(item(menu.items(), "paired-devices").children),
              (std::vector<std::string>{"no-paired-devices", "refresh-paired-devices"}));

    model.pairStore = std::vector<PairedDevice>{device("Ann's phone", 'a'), device("Tablet", 'b')};
    menu.willOpen();
    auto items = menu.items();
    auto& paired = item(items, "paired-devices");
    EXPECT_EQ(ids(paired.children),
              (std::vector<std::string>{"paired-device-" + std::string(32, 'a'),
                                        "paired-device-" + std::string(32, 'b'), "refresh-paired-devices"}));
    EXPECT_EQ(paired.children[0].title, "Ann's phone");
    // The second device's own submenu: entry 0 is the warning and entry 1 the removal. Using the
    // second device rather than the first shows that the removal carries the id of its own device,
    // all 'b', and not simply the first in the list.
    auto& remove = paired.children[1].children[1];
    EXPECT_EQ(paired.children[1].children[0].title,
              "Removing a pairing stops remote sessions and requires pairing again.");
    EXPECT_EQ(remove.title, "Remove Pairing and Stop Sessions");
    EXPECT_TRUE(remove.destructive);
    remove.choose();
    EXPECT_EQ(model.removed, (std::vector<std::string>{std::string(32, 'b')}));

    // An unreadable store keeps the list shown before and says so.
    model.pairStore.reset();
    menu.willOpen();
    // This replaces the vector that "paired" and "remove" refer into, so neither may be used from
    // here on.
    items = menu.items();
    EXPECT_EQ(ids(item(items, "paired-devices").children),
              (std::vector<std::string>{"paired-device-" + std::string(32, 'a'),
                                        "paired-device-" + std::string(32, 'b'), "pairing-error",
                                        "refresh-paired-devices"}));
    EXPECT_EQ(item(items, "pairing-error").title, "Paired devices could not be read. Try again.");
    // One reload and one login item refresh for each of the three willOpen() calls so far, the one
    // with the unreadable store included.
    EXPECT_EQ(model.calls["reloadPairedDevices"], 3);
    EXPECT_EQ(model.calls["loginItemRefresh"], 3);

    // While a removal runs, no removal can be chosen.
    model.removingPairing_ = true;
    // No willOpen() this time: a running removal is seen as soon as the items are made again. The
    // other device's removal is disabled too, not only that of the device being removed.
    items = menu.items();
    EXPECT_FALSE(item(items, "remove-pairing-" + std::string(32, 'a')).enabled);
    EXPECT_FALSE(item(items, "remove-pairing-" + std::string(32, 'b')).enabled);
}

// A damaged list started anew at start: the paired-devices submenu and the setup window both
// say that devices paired before must pair again.
TEST(HostMenuTest, AListStartedAnewIsSaidInTheMenuAndTheSetupWindow) {
    const std::string text =
        "The list of paired devices was damaged and a new one was started: devices paired before must pair again.";
    FakeHostUIModel model;
    HostMenu menu(model);
    // Before the reset there is no notice at all, so the comparison at the end of the test cannot
    // be met by a text that is always present.
    EXPECT_FALSE(SetupView::of(model).pairedDevicesNotice.has_value());
    model.pairedDevicesReset_ = true;
    menu.willOpen();
    auto items = menu.items();
    // The notice stands beside "no-paired-devices" and does not replace it, because the new list
    // really is empty.
    EXPECT_EQ(ids(item(items, "paired-devices").children),
              (std::vector<std::string>{"no-paired-devices", "paired-devices-reset", "refresh-paired-devices"}));
    EXPECT_EQ(item(items, "paired-devices-reset").title, text);
    // The notice is an optional, and an empty one does not equal the text, so this also proves
    // that it is present.
    EXPECT_EQ(SetupView::of(model).pairedDevicesNotice, text);
}

// A list that cannot be read is no empty list, and one that cannot be saved keeps no new
// pairing: the paired-devices submenu and the setup window say which, and why, in place of
// "No paired devices" and of a "Try again." that changes nothing.
TEST(HostMenuTest, AListThatCannotBeReadOrSavedIsSaidWithItsCause) {
    const std::string cause = "Could not read the paired devices at /home/ana/paired-devices.json: Is a directory.";
    struct Case {
        const char* name;
        bool unreadable;
        // In both cases the line with the cause comes just before the refresh command, which is
        // how its title is found further down.
        std::vector<std::string> children;
        std::string said;
    };
    const std::vector<Case> cases{
        {"cannot be read", true, {"paired-devices-unreadable", "refresh-paired-devices"},
         "Paired devices cannot be read, so no device can connect or pair until they can. " + cause},
        {"cannot be saved", false, {"paired-device-" + std::string(32, 'a'), "pairings-unsaveable", "refresh-paired-devices"},
         "New devices cannot pair, because the list of paired devices cannot be saved. " + cause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        HostMenu menu(model);
        if (c.unreadable) {
            // Both are needed for this case: the store that fails to be read and the cause to be
            // shown. Without a cause, an unreadable store gives the "pairing-error" line of the
            // earlier test.
            model.pairStore.reset();
            model.pairedDevicesUnreadable_ = cause;
        } else {
            model.pairStore = std::vector<PairedDevice>{device("Ana's phone", 'a')};
        }
        // Set in both cases on purpose. When the list is unreadable as well, only that is said:
        // the first case expects no "pairings-unsaveable" line, since not being able to read
        // already includes that nothing can pair.
        model.pairingsUnsaveable_ = cause;
        menu.willOpen();
        auto items = menu.items();
        EXPECT_EQ(ids(item(items, "paired-devices").children), c.children);
        // The last entry but one: index 0 of the two entries in the first case, index 1 of the
        // three in the second.
        EXPECT_EQ(item(items, c.children[c.children.size() - 2]).title, c.said);
        EXPECT_EQ(SetupView::of(model).pairedDevicesNotice, c.said);
    }
}

// While another program holds the key that clears the curtain, no curtain can go up: the line
// says so instead of allowing it. The key is asked about each time the menu opens.
TEST(HostMenuTest, TheCurtainLineSaysWhenAnotherProgramHoldsItsKey) {
    FakeHostUIModel model;
    model.privacyCurtainEnabled_ = true;
    HostMenu menu(model);
    struct Step {
        bool held;
        const char* id;
        const char* absent;
        std::string title;
    };
    // Held first and released afterwards, on the same model and menu, so the second step shows
    // that the line recovers once the other program lets the key go.
    const std::vector<Step> steps{
        {true, "curtain-key-held", "curtain-allowed",
         "The privacy curtain cannot be used while another program holds Control+Alt+Super+Escape."},
        {false, "curtain-allowed", "curtain-key-held", "Privacy curtain allowed. Control+Alt+Super+Escape clears it."},
    };
    int opened = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.id);
        model.curtainKeyHeld = step.held;
        menu.willOpen();
        // One query per opening, so the count is 1 after the first step and 2 after the second.
        EXPECT_EQ(model.calls["refreshCurtainKey"], ++opened);
        auto items = menu.items();
        EXPECT_EQ(item(items, step.id).title, step.title);
        EXPECT_EQ(item(items, step.id).kind, HostMenuItem::Kind::captionLine);
        // Calls findMenuItem directly because item() would record a failure for a missing id, and
        // here missing is what is wanted. The two lines exclude each other.
        EXPECT_EQ(findMenuItem(items, step.absent), nullptr);
    }
    // With the curtain switched off, neither line.
    model.privacyCurtainEnabled_ = false;
    // The key is held here so that the "curtain-key-held" line would have its reason to appear;
    // only the switched-off curtain keeps it away.
    model.curtainKeyHeld = true;
    menu.willOpen();
    auto items = menu.items();
    EXPECT_EQ(findMenuItem(items, "curtain-allowed"), nullptr);
    EXPECT_EQ(findMenuItem(items, "curtain-key-held"), nullptr);
}

TEST(HostMenuTest, UpdateItemsFollowTheUpdater) {
    struct Case {
        const char* name;
        bool available, controller, automatic;
    };
    // An updater can be available and still have no controller. Its items are then shown, but
    // choosing them changes nothing.
    for (auto c : std::vector<Case>{{"no updater", false, false, false},
                                    {"available without controller", true, false, true},
                                    {"available with controller", true, true, false}}) {
        SCOPED_TRACE(c.name);
        FakeHostUIModel model;
        model.updaterIsAvailable_ = c.available;
        model.updaterHasController_ = c.controller;
        model.automaticChecksEnabled_ = c.automatic;
        auto items = HostMenu(model).items();
        auto* check = findMenuItem(items, "check-for-updates");
        auto* automatic = findMenuItem(items, "automatically-check-for-updates");
        // Both pointers are dereferenced below, so a mismatch has to end the test here.
        ASSERT_EQ(check != nullptr, c.available);
        ASSERT_EQ(automatic != nullptr, c.available);
        if (!c.available) continue;
        EXPECT_EQ(check->title, "Check for Updates\u2026");
        EXPECT_EQ(automatic->checked, c.automatic);
        check->choose();
        automatic->choose();
        EXPECT_EQ(model.calls["checkForUpdates"], c.controller ? 1 : 0);
        EXPECT_EQ(model.calls["setAutomaticChecksEnabled"], c.controller ? 1 : 0);
        // With a controller the setting flips from false to true; without one it stays at true.
        // The two cases start from different values, so the mark is checked both set and unset.
        EXPECT_EQ(model.automaticChecksEnabled_, c.controller ? !c.automatic : c.automatic);
    }
}

TEST(HostMenuTest, CaptionLinesAppearWhileTheirStateHolds) {
    struct Case {
        const char* id;
        std::function<void(FakeHostUIModel&)> set;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"stay-reachable-unobserved", [](FakeHostUIModel& m) { m.observationUnavailable_ = true; },
         "Stay Reachable could not monitor power changes. Try enabling it again."},
        {"launch-at-login-approval", [](FakeHostUIModel& m) { m.loginItemNeedsApproval_ = true; },
         "Allow Morrowglint Host in your desktop\u2019s startup applications"},
        {"launch-at-login-error",
         [](FakeHostUIModel& m) { m.loginItemErrorMessage_ = "Could not change it."; },
         "Could not change it."},
        {"support-export-error", [](FakeHostUIModel& m) { m.supportExportError_ = "Could not save."; },
         "Could not save."},
        {"curtain-allowed", [](FakeHostUIModel& m) { m.privacyCurtainEnabled_ = true; },
         "Privacy curtain allowed. Control+Alt+Super+Escape clears it."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeHostUIModel model;
        // Looks for the line in an untouched model first, so that its later presence can only come
        // from what the case sets.
        EXPECT_EQ(findMenuItem(HostMenu(model).items(), c.id), nullptr);
        c.set(model);
        auto items = HostMenu(model).items();
        auto& line = item(items, c.id);
        EXPECT_EQ(line.kind, HostMenuItem::Kind::captionLine);
        EXPECT_EQ(line.title, c.title);
        // A caption explains a state and cannot be chosen.
        EXPECT_FALSE(line.enabled);
    }
}

}  // namespace
}  // namespace velto::host
