#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileTransferWorker.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Files/HostFolderBookmarkAccess.h"
#include "VeltoHost/Files/HostSharedFolderStore.h"

namespace velto::host {

// One share or restore action of a session: asks the host user for a folder (or brings back the
// device's remembered folders), remembers it for the device, grants it to the session's file
// worker, and holds what it granted until `releaseAll()`. A failed action gives back everything
// it took itself. Main thread only; the worker's calls are awaited.
class HostFileAuthorization {
public:
    using Path = std::filesystem::path;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    using ChooseFolder = std::function<Awaitable<std::optional<Path>>()>;
    using MakeStore = std::function<std::unique_ptr<HostSharedFolderStore>()>;
    using ForgetRoot = std::function<void(HostSharedFolderStore&, const UUID& rootID, const std::string& deviceID)>;
    // Shows the host user why a share or restore failed; returns once the alert is dismissed.
    using ReportFailure = std::function<Awaitable<void>(std::exception_ptr)>;

    static constexpr const char* panelTitle = "Share a folder with the paired viewer";
    static constexpr const char* panelMessage =
        "The paired viewer can browse files in this folder and upload into its private Morrowglint inbox.";

    // A new folder was refused by the worker after the store remembered it, and removing that
    // record failed too.
    class SelectionError : public std::runtime_error {
    public:
        enum class Case { savedPermissionCleanupFailed };
        SelectionError() : std::runtime_error("savedPermissionCleanupFailed") {}
        Case errorCase() const { return Case::savedPermissionCleanupFailed; }
    };
    // A restore brought back no folder.
    class RestoreError : public std::runtime_error {
    public:
        enum class Case { nothingRestored };
        RestoreError() : std::runtime_error("nothingRestored") {}
        Case errorCase() const { return Case::nothingRestored; }
    };

    // The host user asked to share or restore folders, but no live session may use files.
    class UnavailableError : public std::runtime_error {
    public:
        enum class Case {
            // Every session is still pairing, or already ending.
            noConnectedDevice,
            // The connected devices have desktop-only or view-only access.
            accessTooLow,
            // A device with full access whose client offers no file transfer.
            deviceCannotShare,
        };
        explicit UnavailableError(Case errorCase) : std::runtime_error("folderSharingUnavailable"), case_(errorCase) {}
        Case errorCase() const { return case_; }

    private:
        Case case_;
    };

    struct AuthorizedRoot {
        FileBrowserRoot root;
        Path url;
    };

    // Empty members take the defaults: a store in the default folder with this system's
    // bookmarks and the store's `forget`. The desktop hands in the folder chooser and the failure
    // alert; without them nothing is chosen and failures are not shown.
    struct Operations {
        ChooseFolder chooseFolder;
        MakeStore makeStore;
        ForgetRoot forgetRoot;
        ReportFailure reportFailure;
        // Where security scopes are entered and left.
        std::shared_ptr<HostFolderBookmarkAccess> scopes;
    };

    explicit HostFileAuthorization(Operations operations = {});

    // None when the host user chooses nothing. Throws `unauthorized` before showing anything
    // when `authorized` is false.
    Awaitable<std::optional<FileBrowserRoot>> shareFolder(std::shared_ptr<FileTransferWorker> worker, bool authorized,
                                                          std::string deviceID);
    // The roots the worker took from the device's remembered folders, possibly none.
    Awaitable<std::vector<FileBrowserRoot>> restoreFolders(std::shared_ptr<FileTransferWorker> worker,
                                                           bool authorized, std::string deviceID);
    void releaseAll();

    // The granted roots by display name (canonical Unicode form, plain comparison).
    std::vector<FileBrowserRoot> sortedRoots() const;
    const std::map<UUID, AuthorizedRoot>& authorizedRoots() const { return authorizedRoots_; }
    const std::vector<Path>& scopedURLs() const { return scopedURLs_; }
    int releaseCount() const { return releaseCount_; }
    const ReportFailure& reportFailure() const { return operations_.reportFailure; }

    // The alert's message and informative text for a failure.
    struct AlertText {
        std::string title;
        std::string text;
    };
    static AlertText failureAlertText(std::exception_ptr error);

private:
    Operations operations_;
    std::vector<Path> scopedURLs_;
    std::map<UUID, AuthorizedRoot> authorizedRoots_;
    int releaseCount_ = 0;
};

}  // namespace velto::host
