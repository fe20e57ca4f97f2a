#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Files/AuthorizedFileRoot.h"
#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileTransferDiskOperations.h"
#include "VeltoCore/Files/FileTransferMessage.h"
#include "VeltoCore/Files/FileTransferReceiver.h"
#include "VeltoCore/Files/FileTransferSender.h"

namespace velto {

// Everything the file feature holds for one session: the shared folders, the upload inboxes,
// the one admitted upload, the one download and its hash. Its calls run one at a time on a
// strand of its own; a download's hash runs on the hash executor (a pool) meanwhile, checking
// for cancellation before each read, and posts its result back. Failures are
// FileTransferError; a stopped hash is FileTransferCancelled. Every operation that takes
// `authorized` refuses with `unauthorized` before changing anything when it is false.
class FileTransferWorker : public std::enable_shared_from_this<FileTransferWorker> {
  public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;
    // Seconds on a clock that never runs backwards (listing cursors).
    using Uptime = std::function<double()>;
    using Path = std::filesystem::path;

    static constexpr std::size_t maximumRoots = 16;
    static constexpr std::uint64_t maximumBytes = 10737418240;

    static std::shared_ptr<FileTransferWorker> make(Executor executor, Executor hashExecutor,
                                                    FileTransferDiskOperations disk = {}, Uptime uptime = {});
    ~FileTransferWorker();
    FileTransferWorker(const FileTransferWorker&) = delete;
    FileTransferWorker& operator=(const FileTransferWorker&) = delete;

    Awaitable<std::optional<std::string>> publishedName();

    // Folder sharing.
    Awaitable<FileBrowserRoot> authorizeRoot(Path url, UUID id, bool authorized);
    Awaitable<std::vector<FileBrowserRoot>> authorizeRoots(std::vector<std::pair<Path, UUID>> roots,
                                                           bool authorized);
    Awaitable<Path> configureReceiveDirectory(Path url, bool authorized);
    Awaitable<void> validateSharedFolder(Path url, bool authorized);
    Awaitable<FileBrowserRoot> authorizeSharedFolder(Path url, UUID id, bool authorized);
    Awaitable<Path> receivedDirectory(UUID rootID, bool authorized);

    // Browsing; a download request waits for its hash and then answers nothing (the start
    // frame comes from `preparedStart`).
    Awaitable<std::optional<FileBrowserMessage>> browser(FileBrowserMessage message, bool authorized);
    Awaitable<bool> cancelHash(UUID transferID);

    // The sending side of an upload, as a client would run it.
    Awaitable<FileTransferMessage> prepareUpload(Path url, bool authorized);
    Awaitable<FileTransferSourceCheckpoint> sourceCheckpoint(std::string peerID, UUID destinationRootID,
                                                             bool authorized);
    Awaitable<FileTransferMessage> resumeUpload(Path url, FileTransferSourceCheckpoint checkpoint,
                                                std::string peerID, UUID destinationRootID, bool authorized);

    // Transfer frames.
    Awaitable<FileTransferMessage> preparedStart(bool authorized);
    Awaitable<std::optional<FileTransferMessage>> receiveTransfer(FileTransferMessage message,
                                                                  std::string peerID, bool authorized,
                                                                  std::int64_t maximumChunkBytes);

    // Ends the file state; `suspend` keeps a partial upload for a later session, `revoke`
    // deletes it.
    Awaitable<void> suspend();
    Awaitable<void> revoke();

  private:
    struct UploadAdmission {
        UUID id;
        UUID rootID;
        bool started = false;
    };
    struct PendingHash {
        std::uint64_t token = 0;
        UUID requestID;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    struct Inbox {
        Path url;
        std::unique_ptr<FileTransferReceiver> receiver;
    };

    FileTransferWorker(Executor executor, Executor hashExecutor, FileTransferDiskOperations disk,
                       Uptime uptime);

    // Runs `body` on the strand; takes the strand by value so nothing of the worker is touched
    // before the body runs.
    template <class T, class Body>
    static Awaitable<T> onStrand(boost::asio::strand<Executor> strand, Body body);

    // The synchronous steps, always on the strand.
    FileBrowserRoot authorizeRootNow(const Path& url, const UUID& id, bool authorized);
    std::vector<FileBrowserRoot> authorizeRootsNow(const std::vector<std::pair<Path, UUID>>& list,
                                                   bool authorized);
    Path configureReceiveDirectoryNow(const Path& url, bool authorized);
    void validateSharedFolderNow(const Path& url, bool authorized) const;
    FileBrowserRoot authorizeSharedFolderNow(const Path& url, const UUID& id, bool authorized);
    Inbox makeReceiver(const Path& url, const AuthorizedFileRoot* root) const;
    Path receivedDirectoryNow(const UUID& rootID, bool authorized) const;
    std::optional<FileBrowserMessage> browseNow(const FileBrowserMessage& message);
    void dropPendingHash();
    bool cancelHashNow(const UUID& transferID);
    FileBrowserMessage admitUpload(const UUID& transferID, const UUID& rootID);
    FileTransferMessage prepareUploadNow(const Path& url, bool authorized);
    FileTransferMessage resumeUploadNow(const Path& url, const FileTransferSourceCheckpoint& checkpoint,
                                        const std::string& peerID, const UUID& destinationRootID,
                                        bool authorized);
    FileTransferMessage preparedStartNow(bool authorized);
    std::optional<FileTransferMessage> receiveTransferNow(const FileTransferMessage& message,
                                                          const std::string& peerID, bool authorized,
                                                          std::int64_t maximumChunkBytes);
    std::optional<FileTransferMessage> receiveUploadFrame(const FileTransferMessage& message,
                                                          const std::string& peerID);
    std::optional<FileTransferMessage> endTransfer(const FileTransferMessage& message,
                                                   const std::string& peerID);
    void endAll(bool deletePartialUpload);

    static Awaitable<std::unique_ptr<FileTransferSender>> hashDownload(std::weak_ptr<FileTransferWorker> weak,
                                                                       UUID rootID, std::string relativePath,
                                                                       UUID requestID);

    boost::asio::strand<Executor> strand_;
    Executor hashExecutor_;
    FileTransferDiskOperations disk_;
    Uptime uptime_;

    std::map<UUID, std::unique_ptr<AuthorizedFileRoot>> roots_;
    std::map<UUID, Path> receiveDirectories_;
    std::optional<UploadAdmission> admittedUpload_;
    std::unique_ptr<FileTransferSender> sender_;
    std::optional<PendingHash> pendingHash_;
    std::uint64_t hashTokens_ = 0;
    std::unique_ptr<FileTransferReceiver> receiver_;
};

}  // namespace velto
