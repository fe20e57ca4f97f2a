/*
 * Builds the tray menu as plain data: each call of items() reads the model and returns a fresh
 * list in display order, with the actions stored as closures in the items. Titles, check marks and
 * enabled states are a snapshot of that moment, while the closures go back to the model when
 * chosen. They refer to the model and not to the menu object, so the model must outlive the list,
 * but the menu object need not. willOpen() refreshes what can change unseen and belongs before
 * items().
 */
#include "VeltoHost/UI/HostMenu.h"

#include <string>

#include "VeltoHost/UI/HostUserTexts.h"

namespace velto::host {

namespace {

using Kind = HostMenuItem::Kind;

// Information only: it is disabled and has no action. The title is shown as given, so callers
// translate it first.
HostMenuItem line(std::string id, std::string title, Kind kind = Kind::line) {
    HostMenuItem item;
    item.kind = kind;
    item.id = std::move(id);
    item.title = std::move(title);
    item.enabled = false;
    return item;
}

HostMenuItem caption(std::string id, std::string title) {
    return line(std::move(id), std::move(title), Kind::captionLine);
}

HostMenuItem separator() {
    HostMenuItem item;
    item.kind = Kind::separator;
    item.enabled = false;
    return item;
}

// Takes a text key and translates it here, unlike line(), which takes finished text.
HostMenuItem command(std::string id, const char* title, std::function<void()> choose, bool enabled = true) {
    HostMenuItem item;
    item.kind = Kind::command;
    item.id = std::move(id);
    item.title = uiText(title);
    item.enabled = enabled;
    item.choose = std::move(choose);
    return item;
}

// A checkable item bound to a value: choosing it writes the opposite of the value read then.
HostMenuItem toggle(std::string id, const char* title, std::function<bool()> value,
                    std::function<void(bool)> write) {
    HostMenuItem item;
    item.kind = Kind::checkable;
    item.id = std::move(id);
    item.title = uiText(title);
    // The check mark is fixed now, but the action reads the value again. If it was true here and
    // has become false since, choosing the item writes true.
    item.checked = value();
    item.choose = [value, write] { write(!value()); };
    return item;
}

const char* qualityTitle(HostQualityMode mode) {
    switch (mode) {
        case HostQualityMode::automatic:
            return texts::qualityAuto;
        case HostQualityMode::sharper:
            return texts::qualitySharper;
        case HostQualityMode::smoother:
            return texts::qualitySmoother;
        case HostQualityMode::dataSaver:
            return texts::qualityDataSaver;
    }
    // The same fallback as the stored name has: an unknown mode reads as automatic.
    return texts::qualityAuto;
}

}  // namespace

// One line per local address. Without a port the result is empty; with a port but no address there
// is a single line naming the port alone.
std::vector<std::string> connectLines(const HostUIModel& model) {
    auto port = model.port();
    if (!port) return {};
    auto portText = std::to_string(*port);
    std::vector<std::string> lines;
    for (const auto& address : model.localAddresses()) {
        bool ipv6 = address.find(':') != std::string::npos;
        lines.push_back(uiText(ipv6 ? texts::connectToIPv6Address : texts::connectToAddress, address, portText));
    }
    if (lines.empty()) lines.push_back(uiText(texts::connectToPort, portText));
    return lines;
}

std::vector<HostMenuItem> HostUpdateMenu::items() const {
    // The closures capture the model through this reference instead of this, because
    // HostMenu::items() builds the update menu as a temporary that is gone before anything is
    // chosen.
    auto& u = updater;
    std::vector<HostMenuItem> items;
    items.push_back(command("check-for-updates", texts::checkForUpdates, [&u] {
        // Asked when the item is chosen, not when the menu is built, so a choice without a
        // controller does nothing.
        if (u.updaterHasController()) u.checkForUpdates();
    }));
    items.push_back(toggle(
        "automatically-check-for-updates", texts::automaticallyCheckForUpdates,
        [&u] { return u.automaticChecksEnabled(); },
        [&u](bool value) {
            if (u.updaterHasController()) u.setAutomaticChecksEnabled(value);
        }));
    return items;
}

std::vector<HostMenuItem> HostMenu::items() const {
    // As in the update menu, the closures below hold the model itself and stay valid after this
    // HostMenu is gone.
    auto& m = model;
    std::vector<HostMenuItem> items;
    items.push_back(line("screen-recording", uiText(m.screenRecording() ? texts::screenRecordingGranted
                                                                        : texts::screenRecordingMissing)));
    items.push_back(line("accessibility", uiText(m.accessibility() ? texts::accessibilityGranted
                                                                   : texts::accessibilityMissing)));
    if (m.updatesInstalling())
        items.push_back(caption("connections-paused", uiText(texts::connectionsPaused)));
    if (m.isListening()) {
        // Listening without an advertised name is a state of its own, with its own text and id;
        // the address lines follow in both.
        if (auto name = m.advertisedName()) {
            items.push_back(line("listening", uiText(texts::listeningOn, *name)));
        } else {
            items.push_back(line("listening-not-advertised", uiText(texts::listeningNotAdvertised)));
        }
        int address = 0;
        // Ids are numbered by position, "listening-address-0" first, so an id can mean another
        // address after a rebuild.
        for (auto& text : connectLines(m)) items.push_back(line("listening-address-" + std::to_string(address++), text));
    } else {
        items.push_back(line("not-listening", uiText(texts::notListening)));
        if (auto reason = m.notListeningReason()) items.push_back(line("not-listening-reason", *reason));
    }
    int index = 0;
    for (auto& text : m.videoPathLines())
        items.push_back(line("video-path-" + std::to_string(index++), text));
    // Starts again at 0, so the readiness ids do not depend on how many video path lines there
    // were.
    index = 0;
    for (auto& text : m.readinessLines()) items.push_back(line("readiness-" + std::to_string(index++), text));
    items.push_back(separator());
    items.push_back(line("account", m.cloudStatusLine()));
    items.push_back(separator());

    HostMenuItem quality;
    quality.kind = Kind::submenu;
    quality.id = "quality";
    quality.title = uiText(texts::qualityForNewConnections);
    // Marks the children as alternatives, of which one is checked.
    quality.exclusive = true;
    for (auto mode : allHostQualityModes) {
        HostMenuItem entry;
        entry.kind = Kind::checkable;
        // Uses the stored name, not the translated title, so the id is the same in every language;
        // it can contain a space, as in "quality-Data Saver".
        entry.id = "quality-" + std::string(toString(mode));
        entry.title = uiText(qualityTitle(mode));
        entry.checked = m.qualityMode() == mode;
        // The mode is captured by value, since the loop variable is gone when the item is chosen.
        entry.choose = [&m, mode] { m.setQualityMode(mode); };
        quality.children.push_back(std::move(entry));
    }
    items.push_back(std::move(quality));

    items.push_back(toggle(
        "stay-reachable", texts::stayReachable, [&m] { return m.stayReachableWhilePluggedIn(); },
        [&m](bool value) { m.setStayReachableWhilePluggedIn(value); }));
    if (m.observationUnavailable())
        items.push_back(caption("stay-reachable-unobserved", uiText(texts::stayReachableUnobserved)));
    items.push_back(toggle(
        "launch-at-login", texts::launchAtLogin, [&m] { return m.loginItemIsEnabled(); },
        [&m](bool value) { m.loginItemSetEnabled(value); }));
    if (m.loginItemNeedsApproval()) {
        auto hint = caption("launch-at-login-approval", uiText(texts::launchAtLoginApproval));
        hint.secondary = true;
        items.push_back(std::move(hint));
    }
    if (auto error = m.loginItemErrorMessage()) items.push_back(caption("launch-at-login-error", *error));
    // Without an updater both update items are left out rather than disabled.
    if (m.updaterIsAvailable()) {
        for (auto& item : HostUpdateMenu(m).items()) items.push_back(std::move(item));
    }

    // Read once for all the session commands below, so they are enabled or disabled together. A
    // session that starts later enables them only in a newly built list.
    bool hasSession = !m.sessions().empty();
    items.push_back(toggle(
        "allow-clipboard-exchange", texts::allowClipboardExchange,
        [&m] { return m.clipboardReceiveEnabled(); },
        [&m](bool value) { m.setClipboardReceiveEnabled(value); }));
    items.push_back(command(
        "send-clipboard", texts::sendClipboard, [&m] { m.sendClipboardToSessions(); }, hasSession));

    HostMenuItem paired;
    paired.kind = Kind::submenu;
    paired.id = "paired-devices";
    paired.title = uiText(texts::pairedDevices);
    auto devices = m.pairedDevices();
    // A list that cannot be read is not an empty one: the menu says why instead.
    auto unreadable = m.pairedDevicesUnreadable();
    if (unreadable) {
        paired.children.push_back(line("paired-devices-unreadable", uiText(texts::pairedDevicesUnreadable, *unreadable)));
    } else if (devices.empty()) {
        // Said only when the list was read and has no entries.
        paired.children.push_back(line("no-paired-devices", uiText(texts::noPairedDevices)));
    }
    for (auto& device : devices) {
        HostMenuItem entry;
        entry.kind = Kind::submenu;
        // Ids come from the device ID, not the name, so two devices with the same name stay
        // distinct.
        entry.id = "paired-device-" + device.deviceID.rawValue();
        entry.title = device.name;
        entry.children.push_back(line("remove-pairing-warning-" + device.deviceID.rawValue(),
                                      uiText(texts::removingPairingWarning)));
        auto remove = command(
            "remove-pairing-" + device.deviceID.rawValue(), texts::removePairing,
            [&m, id = device.deviceID] { m.removePairing(id); }, !m.removingPairing());
        remove.destructive = true;
        entry.children.push_back(std::move(remove));
        paired.children.push_back(std::move(entry));
    }
    if (m.pairedDevicesReset()) paired.children.push_back(line("paired-devices-reset", uiText(texts::pairedDevicesReset)));
    // Left out when the list is unreadable, so that the submenu gives one cause and not two.
    if (auto unsaveable = m.pairingsUnsaveable(); unsaveable && !unreadable) {
        paired.children.push_back(line("pairings-unsaveable", uiText(texts::pairingsUnsaveable, *unsaveable)));
    }
    // The read failure is said above, with its cause.
    if (auto error = m.pairingError(); error && !unreadable) paired.children.push_back(line("pairing-error", *error));
    // The action makes its own HostMenu from the model, because this one may no longer exist by
    // then.
    paired.children.push_back(command("refresh-paired-devices", texts::refreshPairedDevices,
                                      [&m] { HostMenu(m).refreshPairedDevices(); }));
    items.push_back(std::move(paired));

    // Disabled without a session; when chosen, it asks for the sessions anew, so it stops those
    // present at that moment.
    auto stop = command(
        "stop-remote-session", texts::stopRemoteSession, [&m] { HostMenu(m).stopRemoteSessions(); },
        hasSession);
    stop.destructive = true;
    // Named only where the desktop hands the key to the host, wherever the focus is.
    if (m.stopShortcutAvailable()) {
        stop.shortcut = "Ctrl+Alt+.";
        stop.shortcutText = uiText(texts::stopRemoteSessionShortcut);
    }
    items.push_back(std::move(stop));
    items.push_back(command(
        "share-folder", texts::shareFolder, [&m] { m.shareFolderWithSessions(); }, hasSession));
    items.push_back(command(
        "show-received-files", texts::showReceivedFiles, [&m] { m.revealReceivedFiles(); }, hasSession));
    items.push_back(command(
        "restore-shared-folders", texts::restoreSharedFolders, [&m] { m.restoreSharedFolders(); },
        hasSession));
    items.push_back(
        command("export-support-report", texts::exportSupportReport, [&m] { m.exportSupportReport(); }));
    items.push_back(command("clear-support-diagnostics", texts::clearSupportDiagnostics,
                            [&m] { m.clearSupportDiagnostics(); }));
    // Placed right below the support commands it belongs to, and absent when the last state has no
    // error.
    if (auto error = m.supportExportError()) items.push_back(caption("support-export-error", *error));
    if (m.privacyCurtainEnabled()) {
        // The key that clears the curtain is the condition of every curtain: without it none goes up.
        if (m.curtainKeyHeldElsewhere()) {
            items.push_back(caption("curtain-key-held", uiText(texts::curtainKeyHeldElsewhere)));
        } else {
            items.push_back(caption("curtain-allowed", uiText(texts::curtainAllowed)));
        }
    }
    items.push_back(command("open-setup", texts::openSetup, [&m] { m.showSetupWindow(); }));
    items.push_back(command("about-and-notices", texts::aboutAndNotices, [&m] { m.showNoticesWindow(); }));
    items.push_back(command("quit", texts::quit, [&m] { m.quit(); }));
    return items;
}

// Refreshes the login item, the paired devices and the curtain key. A list built before this call
// keeps the old values.
void HostMenu::willOpen() {
    model.loginItemRefresh();
    refreshPairedDevices();
    model.refreshCurtainKey();
}

void HostMenu::refreshPairedDevices() {
    model.reloadPairedDevices();
}

void HostMenu::stopRemoteSessions() {
    // The model gives a callable for each session; calling it requests that session's stop. With
    // no sessions nothing happens.
    for (auto& emergencyStop : model.sessions()) emergencyStop();
}

// Searches depth first, an item before its children, and returns the first match, or null if there
// is none. The pointer leads into the given list and is valid only while that list exists
// unchanged, so the list must not be a temporary.
const HostMenuItem* findMenuItem(const std::vector<HostMenuItem>& items, const std::string& id) {
    for (auto& item : items) {
        if (item.id == id) return &item;
        if (auto* found = findMenuItem(item.children, id)) return found;
    }
    return nullptr;
}

}  // namespace velto::host
