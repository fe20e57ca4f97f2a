/*
 * Shares folders with a connected device by combining three steps: opening access to the path,
 * remembering it in a store, and having the worker authorize it. A failure in a later step undoes
 * what the earlier ones did. Access that was opened for accepted folders stays open, recorded in a
 * list, until releaseAll closes it. The coroutines use members after their waits, so the object
 * has to outlive them.
 */
#include "VeltoHost/Files/HostFileAuthorization.h"

#include <algorithm>

#include "VeltoCore/Files/FileNameText.h"
#include "VeltoCore/Files/FileTransferError.h"

namespace velto::host {

namespace {

using Case = FileTransferError::Case;

}  // namespace

HostFileAuthorization::HostFileAuthorization(Operations operations) : operations_(std::move(operations)) {
    if (!operations_.scopes) operations_.scopes = std::make_shared<SystemHostFolderBookmarkAccess>();
    // With no chooser given, sharing ends as if the user had picked nothing.
    if (!operations_.chooseFolder) {
        operations_.chooseFolder = []() -> Awaitable<std::optional<Path>> { co_return std::nullopt; };
    }
    if (!operations_.makeStore) {
        operations_.makeStore = [] {
            return std::make_unique<HostSharedFolderStore>(std::nullopt,
                                                           std::make_shared<SystemHostFolderBookmarkAccess>());
        };
    }
    if (!operations_.forgetRoot) {
        operations_.forgetRoot = [](HostSharedFolderStore& store, const UUID& rootID, const std::string& deviceID) {
            store.forget(rootID, deviceID);
        };
    }
    if (!operations_.reportFailure) {
        operations_.reportFailure = [](std::exception_ptr) -> Awaitable<void> { co_return; };
    }
}

HostFileAuthorization::Awaitable<std::optional<FileBrowserRoot>> HostFileAuthorization::shareFolder(
    std::shared_ptr<FileTransferWorker> worker, bool authorized, std::string deviceID) {
    if (!authorized) throw FileTransferError(Case::unauthorized);
    auto chosen = co_await operations_.chooseFolder();
    if (!chosen) co_return std::nullopt;
    Path url = *chosen;
    // Whether access was really opened decides every later close, so a start that returned false
    // is never paired with a stop.
    bool started = operations_.scopes->startAccessing(url);
    auto leaveScope = [&] {
        if (started) operations_.scopes->stopAccessing(url);
    };

    std::unique_ptr<HostSharedFolderStore> store;
    bool known = false;
    FileBrowserRoot stored;
    try {
        store = operations_.makeStore();
        // Asked before remember, which would make the answer useless. It decides both whether the
        // folder needs validating and whether a refusal may forget it.
        known = store->contains(url, deviceID);
        if (!known) co_await worker->validateSharedFolder(url, authorized);
        stored = store->remember(url, deviceID);
    } catch (...) {
        // Nothing is authorized yet, so closing the access is the only cleanup here.
        leaveScope();
        throw;
    }

    std::exception_ptr refused;
    try {
        auto shared = co_await worker->authorizeSharedFolder(url, stored.id, authorized);
        // From here releaseAll owns the closing, which is why the success path does not call
        // leaveScope. Sharing the same folder again adds a second entry, matching its second
        // start.
        if (started) scopedURLs_.push_back(url);
        // Keyed by the worker's identifier, so authorizing the same root again replaces its entry.
        authorizedRoots_[shared.id] = AuthorizedRoot{shared, url};
        co_return shared;
    } catch (...) {
        refused = std::current_exception();
    }
    // The worker refused: a folder remembered only now is forgotten again.
    if (!known) {
        // A folder known before this call keeps its record. If forgetting fails, SelectionError
        // takes the place of the worker's refusal, because the leftover record is what the user
        // then has to deal with.
        try {
            operations_.forgetRoot(*store, stored.id, deviceID);
        } catch (...) {
            leaveScope();
            throw SelectionError();
        }
    }
    leaveScope();
    std::rethrow_exception(refused);
}

HostFileAuthorization::Awaitable<std::vector<FileBrowserRoot>> HostFileAuthorization::restoreFolders(
    std::shared_ptr<FileTransferWorker> worker, bool authorized, std::string deviceID) {
    if (!authorized) throw FileTransferError(Case::unauthorized);
    auto store = operations_.makeStore();
    auto restored = store->restore(deviceID);
    std::vector<std::pair<Path, UUID>> list;
    // Built in the order of the restored entries, because the results are matched back by position
    // below.
    for (const auto& entry : restored) list.emplace_back(entry.url, entry.root.id);

    std::vector<FileBrowserRoot> roots;
    std::exception_ptr refused;
    try {
        roots = co_await worker->authorizeRoots(list, authorized);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        // The accesses opened by this restore have not reached scopedURLs_ yet, so releaseAll
        // would miss them; they are closed here.
        for (const auto& entry : restored) {
            if (entry.scoped) operations_.scopes->stopAccessing(entry.url);
        }
        authorizedRoots_.clear();
        std::rethrow_exception(refused);
    }
    // Root i is paired with restored entry i, which relies on the worker keeping the list's order.
    // The smaller count bounds the loop: 3 entries and 2 roots fill two pairs.
    for (std::size_t i = 0; i < std::min(roots.size(), restored.size()); ++i) {
        authorizedRoots_[roots[i].id] = AuthorizedRoot{roots[i], restored[i].url};
    }
    // Every opened access is recorded, including that of an entry which got no root, so that
    // releaseAll closes it.
    for (const auto& entry : restored) {
        if (entry.scoped) scopedURLs_.push_back(entry.url);
    }
    co_return roots;
}

void HostFileAuthorization::releaseAll() {
    ++releaseCount_;
    // A path listed twice is closed twice, once for each start. Clearing the list afterwards keeps
    // a second call from closing anything again.
    for (const auto& url : scopedURLs_) operations_.scopes->stopAccessing(url);
    scopedURLs_.clear();
    authorizedRoots_.clear();
}

std::vector<FileBrowserRoot> HostFileAuthorization::sortedRoots() const {
    // The canonical name is computed once per root and kept beside it for sorting. Roots with
    // equal names stay in the order of authorizedRoots_.
    std::vector<std::pair<std::string, FileBrowserRoot>> keyed;
    for (const auto& [id, entry] : authorizedRoots_) {
        keyed.emplace_back(fileNameText::canonical(entry.root.displayName), entry.root);
    }
    // UTF-8 bytes of the canonical form sort as its Unicode scalar values.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileBrowserRoot> roots;
    for (auto& [key, root] : keyed) roots.push_back(std::move(root));
    return roots;
}

HostFileAuthorization::AlertText HostFileAuthorization::failureAlertText(std::exception_ptr error) {
    const std::string notShared = "Folder not shared";
    try {
        // Rethrowing lets the handlers choose the text by type. A null error throws nothing and
        // gets the general text at the end.
        if (error) std::rethrow_exception(error);
    } catch (const UnavailableError& unavailable) {
        switch (unavailable.errorCase()) {
        case UnavailableError::Case::accessTooLow:
            return {"Shared folders need full access",
                    "The connected device was paired with desktop-only or view-only access, which does not include "
                    "files. To share folders with it, remove its pairing under Paired Devices and pair it again with "
                    "full access."};
        case UnavailableError::Case::deviceCannotShare:
            return {"Shared folders are not available", "The connected device does not offer shared folders."};
        // Leaves the switch for the text just below it, which also covers a value without a case
        // of its own.
        case UnavailableError::Case::noConnectedDevice: break;
        }
        return {"No device connected yet", "Share a folder once a paired device has connected."};
    } catch (const RestoreError&) {
        return {"No folders restored",
                "No saved folders could be restored for this device. Use Share a Folder to choose one again."};
    } catch (const SelectionError&) {
        return {"Saved folder permission needs attention",
                "This folder was not added to the current session, but its saved permission could not be removed. "
                "It may be shared if you choose Restore Shared Folders. Resolve the storage problem before restoring "
                "folders."};
    } catch (const FileTransferError& failure) {
        // Only conflict and ioFailure have their own text; other transfer errors leave the handler
        // and reach the general one.
        if (failure.errorCase() == Case::conflict) {
            return {notShared,
                    "A folder cannot be added if it no longer matches an existing share, a file transfer is running, "
                    "or 16 are already shared. Existing shares are unchanged."};
        }
        if (failure.errorCase() == Case::ioFailure) {
            return {notShared,
                    "Morrowglint could not prepare that folder. Choose a folder you can write to. Existing shares are "
                    "unchanged."};
        }
    } catch (...) {
    }
    return {notShared, "Morrowglint could not share that folder. Existing shares are unchanged."};
}

}  // namespace velto::host
