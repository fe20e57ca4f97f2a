// What the menu, the updater and the cloud link do to the host: the actions over the live
// sessions, pairing removal, the paired-device list, update preparation and the switches.
#include "VeltoHost/Service/HostService.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoHost/Clipboard/HostClipboardActions.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Carries out an action on the live sessions that qualify, and keeps the paired-device list and a
// few switches up to date. The helpers here judge one snapshot by tier and capability;
// walkSessions and walkFileSessions take a snapshot of each session in turn and await the action
// before moving on. Removing a pairing stops the sessions first, waits for their tasks, and only
// then touches the pair store and rereads the list.
std::optional<AuthorizationTier> connectedTier(const HostSessionCoordinator::Snapshot& snapshot) {
    // A session that has ended counts as unconnected even if its state still reads Connected.
    if (snapshot.finished || snapshot.emergencyStopped) return std::nullopt;
    if (auto connected = snapshot.state.get<HostSessionState::Connected>()) return connected->tier;
    return std::nullopt;
}

bool usesClipboard(const HostSessionCoordinator::Snapshot& snapshot) {
    auto tier = connectedTier(snapshot);
    return tier && (*tier == AuthorizationTier::full || *tier == AuthorizationTier::desktopOnly) &&
           snapshot.sessionCapabilities.clipboard;
}

bool usesFiles(const HostSessionCoordinator::Snapshot& snapshot) {
    auto tier = connectedTier(snapshot);
    // An empty tier compares unequal to full, so an unconnected session fails here without a
    // separate check.
    return tier == AuthorizationTier::full && snapshot.sessionCapabilities.fileTransfer;
}

// Why a session may not use files, most telling first.
using FilesUnavailable = HostFileAuthorization::UnavailableError::Case;
// Meant for a snapshot that usesFiles turned down: with a full tier, the missing capability is
// then the only reason left.
FilesUnavailable whyNoFiles(const HostSessionCoordinator::Snapshot& snapshot) {
    auto tier = connectedTier(snapshot);
    if (!tier) return FilesUnavailable::noConnectedDevice;
    if (*tier != AuthorizationTier::full) return FilesUnavailable::accessTooLow;
    return FilesUnavailable::deviceCannotShare;
}

}  // namespace

// Sessions are handled one after another, and an exception from a snapshot or an action ends the
// walk before the later ones.
HostService::Awaitable<void> HostService::walkSessions(Qualifies qualifies, SessionAction action) {
    return onMain([self = shared_from_this(), qualifies = std::move(qualifies),
                         action = std::move(action)]() -> Awaitable<void> {
        // The copy keeps the loop valid and its sessions alive: sessions_ may change while a
        // co_await is suspended.
        auto sessions = self->sessions_;
        for (const auto& session : sessions) {
            auto snapshot = co_await session->snapshot();
            if (qualifies(snapshot)) co_await action(session);
        }
    });
}

HostService::Awaitable<void> HostService::sendClipboardToSessions() {
    return walkSessions(usesClipboard, [](std::shared_ptr<HostSessionCoordinator> session) -> Awaitable<void> {
        co_await session->sendClipboard();
    });
}

// Like walkSessions with usesFiles, but when no session qualifies it reports one reason for that.
HostService::Awaitable<void> HostService::walkFileSessions(SessionAction action) {
    return onMain([self = shared_from_this(), action = std::move(action)]() -> Awaitable<void> {
        bool acted = false;
        std::optional<FilesUnavailable> why;
        auto sessions = self->sessions_;
        for (const auto& session : sessions) {
            auto snapshot = co_await session->snapshot();
            if (usesFiles(snapshot)) {
                acted = true;
                co_await action(session);
                continue;
            }
            // An access to change says more than a device still connecting (the cases' order).
            auto reason = whyNoFiles(snapshot);
            // The highest case wins whatever the order of the sessions, so one report covers them
            // all.
            if (!why || static_cast<int>(reason) > static_cast<int>(*why)) why = reason;
        }
        // With no sessions at all, why is still empty and nothing is reported.
        if (acted || !why || !self->fileAuthorizationFactory_) co_return;
        auto authorization = self->fileAuthorizationFactory_();
        if (!authorization || !authorization->reportFailure()) co_return;
        co_await authorization->reportFailure()(std::make_exception_ptr(HostFileAuthorization::UnavailableError(*why)));
    });
}

HostService::Awaitable<void> HostService::shareFolderWithSessions() {
    return walkFileSessions([](std::shared_ptr<HostSessionCoordinator> session) -> Awaitable<void> {
        co_await session->shareFolder();
    });
}

HostService::Awaitable<void> HostService::restoreSharedFolders() {
    return walkFileSessions([](std::shared_ptr<HostSessionCoordinator> session) -> Awaitable<void> {
        co_await session->restoreSharedFolders();
    });
}

// Goes through walkSessions, so unlike sharing a folder it stays silent when no session may use
// files.
HostService::Awaitable<void> HostService::revealReceivedFiles() {
    return walkSessions(usesFiles, [](std::shared_ptr<HostSessionCoordinator> session) -> Awaitable<void> {
        co_await session->revealReceivedFiles();
    });
}

HostService::Awaitable<void> HostService::stopCurtainsIfDisabled() {
    return onMain([self = shared_from_this()]() -> Awaitable<void> {
        auto sessions = self->sessions_;
        // No filter here: each session decides for itself whether its curtain has to stop.
        for (const auto& session : sessions) co_await session->stopCurtainIfDisabled();
    });
}

// Stops every session, not just those of the device being removed.
HostService::Awaitable<void> HostService::removePairing(DeviceID deviceID) {
    return onMain([self = shared_from_this(), deviceID]() -> Awaitable<void> {
        // A second call during a removal returns at once. Nothing suspends between this check and
        // the store below, so two removals can't both pass.
        if (self->removingPairing_) co_return;
        self->store(self->removingPairing_, true);
        // Each session switches its clipboard consent off before it stops.
        for (const auto& session : self->sessions_) session->emergencyStop();
        // Holds the tasks by shared pointer, so the wait doesn't depend on sessionTasks_ staying
        // unchanged.
        std::vector<std::shared_ptr<Task>> tasks;
        for (auto& [id, task] : self->sessionTasks_) tasks.push_back(task);
        // A session still ending may yet write its device back: forget it only once they ended.
        bool removed = co_await self->waitForTasks(std::move(tasks), teardownCap);
        if (removed) {
            try {
                self->pairStore_->remove(deviceID);
            } catch (const std::exception&) {
                // A failed store write ends like a timeout: the list isn't reloaded and the user
                // is asked to try again.
                removed = false;
            }
        } else {
            self->log_.error("sessions still ending after " + std::to_string(teardownCap.count()) +
                             " s; the pairing stays");
        }
        if (removed) {
            self->reloadPairedDevices();
        } else {
            self->store(self->pairingError_, std::optional<std::string>("Pairing could not be removed. Try again."));
        }
        // Reached after success, timeout and a failed store write alike; otherwise later removals
        // would return at the guard.
        self->store(self->removingPairing_, false);
    });
}

// If reading fails, pairedDevices_ keeps its former list rather than becoming empty.
void HostService::reloadPairedDevices() {
    std::vector<PairedDevice> devices;
    std::optional<std::string> unreadable;
    try {
        devices = pairStore_->all();
    } catch (const std::exception& error) {
        unreadable = error.what();
    }
    // Said once when it starts (at launch, or later), not at every look at the list.
    if (unreadable && unreadable != pairedDevicesUnreadable_) log_.error("paired devices cannot be read: " + *unreadable);
    // Must follow the comparison above, which needs the previous text to tell a new failure from a
    // repeated one.
    store(pairedDevicesUnreadable_, unreadable);
    if (unreadable) {
        // A store that can't be read also counts as one that can't take new pairings.
        store(pairingsUnsaveable_, unreadable);
        store(pairingError_, std::optional<std::string>("Paired devices could not be read. Try again."));
        return;
    }
    auto unsaveable = pairStore_->whyNotWritable();
    if (unsaveable && unsaveable != pairingsUnsaveable_) log_.error("new pairings cannot be saved: " + *unsaveable);
    store(pairingsUnsaveable_, unsaveable);
    store(pairedDevices_, std::move(devices));
    // Also clears the message left by an earlier failed removal.
    store(pairingError_, std::optional<std::string>());
}

// Returns false and changes nothing while any session is listed; otherwise it raises the flag,
// which setUpdatesInstalling(false) lowers again.
bool HostService::prepareForUpdateInstallation() {
    if (!sessions_.empty()) return false;
    store(updatesInstalling_, true);
    return true;
}

void HostService::setUpdatesInstalling(bool installing) { store(updatesInstalling_, installing); }

void HostService::setClipboardReceiveEnabled(bool enabled) {
    // runSession reads this value for sessions that start later; the call below covers those
    // already listed.
    store(clipboardReceiveEnabled_, enabled);
    // The host:: qualifier is needed because the member of the same name hides the free function.
    host::setClipboardReceiveEnabled(sessions_, enabled);
}

// makeSession reads the mode when it builds a session; nothing here passes the change to running
// ones.
void HostService::setQualityMode(HostQualityMode mode) { store(qualityMode_, mode); }

void HostService::setAccountID(std::optional<std::string> accountID) { store(accountID_, std::move(accountID)); }

}  // namespace velto::host
