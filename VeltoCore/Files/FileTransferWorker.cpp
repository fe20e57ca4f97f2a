/*
 * Shares folders, lists them and moves files in both directions for one session. The public
 * operations capture their arguments and hop onto the strand, where mostly synchronous steps read
 * and change the shared roots, receive paths, admission, sender and receiver without locks. A
 * download is the exception: it leaves the strand while the pool hashes the file, then comes back
 * and must prove by its token that it is still wanted before its sender is installed. An upload
 * needs its steps in order: a folder is shared, the transfer is admitted, which builds a receiver
 * on that folder's inbox, and then its frames arrive. One sender slot serves downloads and
 * outgoing uploads, so a second one is refused until the first has ended.
 */
#include "VeltoCore/Files/FileTransferWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Files/InboxNames.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto {

namespace asio = boost::asio;

namespace {

using Case = FileTransferError::Case;

// O_NOFOLLOW refuses a link as the last path component and O_DIRECTORY refuses anything that is
// not a folder, so both end as ioFailure. O_CLOEXEC keeps the descriptor out of programs started
// by exec.
FileDescriptor openFolder(const std::filesystem::path& url) {
    FileDescriptor folder(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder) failWith(Case::ioFailure);
    return folder;
}

// The private-inbox rule: a folder (never a link) owned by this user with no permission bits
// for group or others.
bool isPrivateFolder(const struct stat& info) {
    // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, while 0750
    // leaves 050 and is refused. A link passes S_ISDIR only if the caller's stat followed it, so
    // callers stat without following or on an open descriptor.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Creating entries in a folder takes both write and search permission. AT_EACCESS judges by the
// effective user, the same identity isPrivateFolder compares with; the name "." asks about the
// open folder itself.
bool canWriteAndSearch(int folder, const char* name) {
    return ::faccessat(folder, name, W_OK | X_OK, AT_EACCESS) == 0;
}

// What the background hash owns: its own copy of the folder's descriptor (the root may be
// dropped meanwhile), the path, the disk operations and the cancellation flag.
struct HashJob {
    FileDescriptor folder;
    std::string relativePath;
    UUID requestID;
    FileTransferDiskOperations disk;
    // Shared with PendingHash and the cancellation slot, so the flag stays valid whichever of the
    // worker, the job or the waiting call goes first.
    std::shared_ptr<std::atomic<bool>> cancelled;
};

using HashSignature = void(std::exception_ptr, std::shared_ptr<FileTransferSender>);

// Runs the hash on `pool` and completes on the waiting call's executor. Cancelling the waiting
// call sets the job's flag; the hash notices it before its next read.
template <class Token>
auto asyncHash(FileTransferWorker::Executor pool, std::shared_ptr<HashJob> job, Token&& token) {
    // The leading exception_ptr in the signature is what lets use_awaitable turn a stored failure
    // into a throw at the co_await.
    return asio::async_initiate<Token, HashSignature>(
        [pool](auto handler, std::shared_ptr<HashJob> job) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // The slot's handler holds just the flag, since the job itself moves into the pool
                // task below.
                slot.assign(
                    [cancelled = job->cancelled](asio::cancellation_type) { cancelled->store(true); });
            }
            // Counts as outstanding work on the caller's executor while the hash is busy on the
            // pool. Without it an io_context with nothing else to do could return from run()
            // before the result is posted.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler, pool));
            asio::post(
                pool, [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
                    std::exception_ptr failure;
                    std::shared_ptr<FileTransferSender> sender;
                    try {
                        // Runs on a pool thread and reads through the job's own descriptor, so it
                        // touches no member of the worker. An exception is captured instead of
                        // escaping into the pool, and travels back to the waiting call.
                        sender = AuthorizedFileRoot::openForSending(job->folder.get(), job->relativePath,
                                                                    job->requestID, true, job->disk,
                                                                    job->cancelled);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // The descriptor has to stay open until openForSending returns; after that it
                    // is closed without waiting for the job's last owner.
                    job->folder.reset();
                    auto executor = work.get_executor();
                    // Posting to the handler's executor brings the waiting coroutine back where it
                    // belongs instead of resuming it on the pool thread.
                    asio::post(executor,
                               [handler = std::move(handler), failure, sender = std::move(sender)]() mutable {
                                   // The operation is over, so its cancellation handler is removed
                                   // before the waiting call continues and possibly reuses the
                                   // slot.
                                   asio::get_associated_cancellation_slot(handler).clear();
                                   std::move(handler)(failure, std::move(sender));
                               });
                    // Released only after the completion is posted, so there is no moment at which
                    // the executor appears to have no work.
                    work.reset();
                });
        },
        token, std::move(job));
}

}  // namespace

// The constructor is private, which rules out make_shared. The worker must be owned by a
// shared_ptr, because the operations call shared_from_this(), which throws on an object that has
// no such owner.
std::shared_ptr<FileTransferWorker> FileTransferWorker::make(Executor executor, Executor hashExecutor,
                                                             FileTransferDiskOperations disk, Uptime uptime) {
    return std::shared_ptr<FileTransferWorker>(new FileTransferWorker(
        std::move(executor), std::move(hashExecutor), std::move(disk), std::move(uptime)));
}

FileTransferWorker::FileTransferWorker(Executor executor, Executor hashExecutor,
                                       FileTransferDiskOperations disk, Uptime uptime)
    : strand_(asio::make_strand(std::move(executor))),
      hashExecutor_(std::move(hashExecutor)),
      disk_(std::move(disk)),
      uptime_(std::move(uptime)) {
    // An empty function selects the steady clock, read as fractional seconds: 1500 milliseconds on
    // the clock gives 1.5.
    if (!uptime_) {
        uptime_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

// Raising the flag is enough and nothing here waits for the pool: the job owns its descriptor,
// path and disk operations, so it can finish after the worker is gone.
FileTransferWorker::~FileTransferWorker() {
    // A hash still running stops at its next read.
    if (pendingHash_) pendingHash_->cancelled->store(true);
}

// A caller that gives up also stops the hash it waits for.
template <class T, class Body>
FileTransferWorker::Awaitable<T> FileTransferWorker::onStrand(boost::asio::strand<Executor> strand,
                                                              Body body) {
    return callOn(std::move(strand), std::move(body), CallCancellation::forwarded);
}

// ---- Public operations: each moves onto the strand and runs its synchronous step there.

FileTransferWorker::Awaitable<std::optional<std::string>> FileTransferWorker::publishedName() {
    // Like the other public operations this is a plain function, not a coroutine, so
    // shared_from_this() and the argument copies are taken at the call and not when the result is
    // awaited. The captured pointer keeps the worker alive until the step has run.
    return onStrand<std::optional<std::string>>(
        strand_, [self = shared_from_this()]() -> Awaitable<std::optional<std::string>> {
            co_return self->receiver_ ? self->receiver_->publishedName() : std::nullopt;
        });
}

FileTransferWorker::Awaitable<FileBrowserRoot> FileTransferWorker::authorizeRoot(Path url, UUID id,
                                                                                 bool authorized) {
    return onStrand<FileBrowserRoot>(
        strand_, [self = shared_from_this(), url, id, authorized]() -> Awaitable<FileBrowserRoot> {
            co_return self->authorizeRootNow(url, id, authorized);
        });
}

FileTransferWorker::Awaitable<std::vector<FileBrowserRoot>> FileTransferWorker::authorizeRoots(
    std::vector<std::pair<Path, UUID>> roots, bool authorized) {
    return onStrand<std::vector<FileBrowserRoot>>(strand_,
                                                  [self = shared_from_this(), roots = std::move(roots),
                                                   authorized]() -> Awaitable<std::vector<FileBrowserRoot>> {
                                                      co_return self->authorizeRootsNow(roots, authorized);
                                                  });
}

FileTransferWorker::Awaitable<FileTransferWorker::Path> FileTransferWorker::configureReceiveDirectory(
    Path url, bool authorized) {
    return onStrand<Path>(strand_, [self = shared_from_this(), url, authorized]() -> Awaitable<Path> {
        co_return self->configureReceiveDirectoryNow(url, authorized);
    });
}

FileTransferWorker::Awaitable<void> FileTransferWorker::validateSharedFolder(Path url, bool authorized) {
    return onStrand<void>(strand_, [self = shared_from_this(), url, authorized]() -> Awaitable<void> {
        self->validateSharedFolderNow(url, authorized);
        co_return;
    });
}

FileTransferWorker::Awaitable<FileBrowserRoot> FileTransferWorker::authorizeSharedFolder(Path url, UUID id,
                                                                                         bool authorized) {
    return onStrand<FileBrowserRoot>(
        strand_, [self = shared_from_this(), url, id, authorized]() -> Awaitable<FileBrowserRoot> {
            co_return self->authorizeSharedFolderNow(url, id, authorized);
        });
}

FileTransferWorker::Awaitable<FileTransferWorker::Path> FileTransferWorker::receivedDirectory(
    UUID rootID, bool authorized) {
    return onStrand<Path>(strand_, [self = shared_from_this(), rootID, authorized]() -> Awaitable<Path> {
        co_return self->receivedDirectoryNow(rootID, authorized);
    });
}

FileTransferWorker::Awaitable<std::optional<FileBrowserMessage>> FileTransferWorker::browser(
    FileBrowserMessage message, bool authorized) {
    // Holds the worker only weakly while a hash runs, so dropping the worker cancels it.
    return onStrand<std::optional<FileBrowserMessage>>(
        strand_,
        [weak = weak_from_this(), message = std::move(message),
         authorized]() -> Awaitable<std::optional<FileBrowserMessage>> {
            // The worker may have been dropped between the call and its turn on the strand; that
            // counts as a cancellation.
            auto self = weak.lock();
            if (!self) throw FileTransferCancelled();
            if (!authorized) failWith(Case::unauthorized);
            const auto* download = message.get<FileBrowserMessage::DownloadRequest>();
            // Requests other than downloads are answered within this one turn on the strand.
            if (download == nullptr) co_return self->browseNow(message);
            // Only one outgoing transfer may exist, whether still hashing or already prepared. The
            // root check also matters later, because hashDownload looks the root up with at().
            if (!self->roots_.contains(download->rootID) || self->sender_ || self->pendingHash_)
                failWith(Case::conflict);
            // A strong reference held across the wait would keep the worker alive, and its
            // destructor could then not stop the hash.
            self.reset();
            auto hashing = hashDownload(weak, download->rootID, download->relativePath, download->requestID);
            auto sender = co_await std::move(hashing);
            self = weak.lock();
            if (!self) throw FileTransferCancelled();
            // hashDownload has already cleared pendingHash_, so from here on it is sender_ that
            // makes a further download a conflict.
            self->sender_ = std::move(sender);
            co_return std::nullopt;
        });
}

FileTransferWorker::Awaitable<bool> FileTransferWorker::cancelHash(UUID transferID) {
    return onStrand<bool>(strand_, [self = shared_from_this(), transferID]() -> Awaitable<bool> {
        co_return self->cancelHashNow(transferID);
    });
}

FileTransferWorker::Awaitable<FileTransferMessage> FileTransferWorker::prepareUpload(Path url,
                                                                                     bool authorized) {
    return onStrand<FileTransferMessage>(
        strand_, [self = shared_from_this(), url, authorized]() -> Awaitable<FileTransferMessage> {
            co_return self->prepareUploadNow(url, authorized);
        });
}

FileTransferWorker::Awaitable<FileTransferSourceCheckpoint> FileTransferWorker::sourceCheckpoint(
    std::string peerID, UUID destinationRootID, bool authorized) {
    return onStrand<FileTransferSourceCheckpoint>(strand_,
                                                  [self = shared_from_this(), peerID, destinationRootID,
                                                   authorized]() -> Awaitable<FileTransferSourceCheckpoint> {
                                                      // A missing sender is reported in the same way as
                                                      // missing authorization.
                                                      if (!authorized || !self->sender_)
                                                          failWith(Case::unauthorized);
                                                      co_return self->sender_->checkpoint(peerID,
                                                                                          destinationRootID);
                                                  });
}

FileTransferWorker::Awaitable<FileTransferMessage> FileTransferWorker::resumeUpload(
    Path url, FileTransferSourceCheckpoint checkpoint, std::string peerID, UUID destinationRootID,
    bool authorized) {
    return onStrand<FileTransferMessage>(
        strand_,
        [self = shared_from_this(), url, checkpoint = std::move(checkpoint), peerID, destinationRootID,
         authorized]() -> Awaitable<FileTransferMessage> {
            co_return self->resumeUploadNow(url, checkpoint, peerID, destinationRootID, authorized);
        });
}

FileTransferWorker::Awaitable<FileTransferMessage> FileTransferWorker::preparedStart(bool authorized) {
    return onStrand<FileTransferMessage>(
        strand_, [self = shared_from_this(), authorized]() -> Awaitable<FileTransferMessage> {
            co_return self->preparedStartNow(authorized);
        });
}

FileTransferWorker::Awaitable<std::optional<FileTransferMessage>> FileTransferWorker::receiveTransfer(
    FileTransferMessage message, std::string peerID, bool authorized, std::int64_t maximumChunkBytes) {
    return onStrand<std::optional<FileTransferMessage>>(
        strand_,
        [self = shared_from_this(), message = std::move(message), peerID = std::move(peerID), authorized,
         maximumChunkBytes]() -> Awaitable<std::optional<FileTransferMessage>> {
            co_return self->receiveTransferNow(message, peerID, authorized, maximumChunkBytes);
        });
}

FileTransferWorker::Awaitable<void> FileTransferWorker::suspend() {
    return onStrand<void>(strand_, [self = shared_from_this()]() -> Awaitable<void> {
        self->endAll(false);
        co_return;
    });
}

FileTransferWorker::Awaitable<void> FileTransferWorker::revoke() {
    return onStrand<void>(strand_, [self = shared_from_this()]() -> Awaitable<void> {
        self->endAll(true);
        co_return;
    });
}

// ---- Folder sharing.

FileBrowserRoot FileTransferWorker::authorizeRootNow(const Path& url, const UUID& id, bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    const FileBrowserRoot* descriptor = nullptr;
    // Authorizing a held id again is allowed when the path still leads to the same directory, and
    // only refreshes the stored path. The same id for another directory is a conflict.
    if (auto held = roots_.find(id); held != roots_.end()) {
        if (!held->second->isSameDirectory(url)) failWith(Case::conflict);
        descriptor = &held->second->descriptor();
    } else {
        // The limit applies to new ids only: with 16 roots held, repeating one of them succeeds
        // and a seventeenth id is refused.
        if (roots_.size() >= maximumRoots) failWith(Case::unauthorized);
        auto root = std::make_unique<AuthorizedFileRoot>(url, id);
        // Moving the unique_ptr into the map does not move the root it owns, so the pointer still
        // holds at the return.
        descriptor = &root->descriptor();
        roots_[id] = std::move(root);
    }
    receiveDirectories_[descriptor->id] = url;
    return *descriptor;
}

std::vector<FileBrowserRoot> FileTransferWorker::authorizeRootsNow(
    const std::vector<std::pair<Path, UUID>>& list, bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    std::set<UUID> ids;
    for (const auto& [url, id] : list) {
        // An id given twice in one request is refused, even if both entries name the same folder.
        if (!ids.insert(id).second) failWith(Case::conflict);
    }
    // The limit is checked on the union of held and requested ids. With 15 held, a request for one
    // held and one new id makes 16 and passes; two new ids make 17 and fail.
    std::set<UUID> all = ids;
    for (const auto& [id, root] : roots_) all.insert(id);
    if (all.size() > maximumRoots) failWith(Case::conflict);

    // Prepared in full before anything changes: all or nothing.
    std::map<UUID, std::unique_ptr<AuthorizedFileRoot>> opened;
    // A conflict or a root that fails to open leaves by exception here, while the new roots are
    // still in the local map, so roots_ and receiveDirectories_ stay as they were.
    for (const auto& [url, id] : list) {
        if (auto held = roots_.find(id); held != roots_.end()) {
            if (!held->second->isSameDirectory(url)) failWith(Case::conflict);
        } else {
            opened[id] = std::make_unique<AuthorizedFileRoot>(url, id);
        }
    }
    std::vector<FileBrowserRoot> result;
    // The second pass installs what the first one opened. The result follows the order of the
    // request and includes roots that were already held.
    for (const auto& [url, id] : list) {
        if (auto made = opened.find(id); made != opened.end()) roots_[id] = std::move(made->second);
        receiveDirectories_[id] = url;
        result.push_back(roots_.at(id)->descriptor());
    }
    return result;
}

FileTransferWorker::Path FileTransferWorker::configureReceiveDirectoryNow(const Path& url, bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    // Replacing the receiver would take the inbox away from an admitted upload.
    if (admittedUpload_) failWith(Case::conflict);
    // The new receiver is complete before the old one is replaced, so a failure keeps the current
    // inbox in use. Without a root the folder is opened by its path.
    auto inbox = makeReceiver(url, nullptr);
    receiver_ = std::move(inbox.receiver);
    return inbox.url;
}

void FileTransferWorker::validateSharedFolderNow(const Path& url, bool authorized) const {
    if (!authorized) failWith(Case::unauthorized);
    // A rehearsal of authorizeSharedFolderNow for a new id: it applies the same limits and inbox
    // rules but creates no inbox and changes no member.
    if (roots_.size() >= maximumRoots || admittedUpload_) failWith(Case::conflict);
    // The trial root lives for this call only and never enters roots_, hence the throwaway id. An
    // exception from its constructor ends the validation.
    AuthorizedFileRoot trial(url, UUID::random());
    auto folder = openFolder(url);
    struct stat info {};
    std::string inbox(inboxNames::inbox);
    // An inbox that exists must already be private and writable. If there is none, the shared
    // folder itself must be writable so that one can be created; any other error from the lookup
    // is a failure.
    if (::fstatat(folder.get(), inbox.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!isPrivateFolder(info)) failWith(Case::unauthorized);
        if (!canWriteAndSearch(folder.get(), inbox.c_str())) failWith(Case::ioFailure);
    } else if (errno == ENOENT) {
        if (!canWriteAndSearch(folder.get(), ".")) failWith(Case::ioFailure);
    } else {
        failWith(Case::ioFailure);
    }
}

FileBrowserRoot FileTransferWorker::authorizeSharedFolderNow(const Path& url, const UUID& id,
                                                             bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    // A held id takes this short way out even during an upload, because it leaves receiver_ alone
    // and only refreshes the path.
    if (auto held = roots_.find(id); held != roots_.end()) {
        if (!held->second->isSameDirectory(url)) failWith(Case::conflict);
        receiveDirectories_[id] = url;
        return held->second->descriptor();
    }
    if (roots_.size() >= maximumRoots || admittedUpload_) failWith(Case::conflict);
    // The root comes first because the inbox is made from its descriptor. Both steps can throw, so
    // the members change only after both have succeeded.
    auto root = std::make_unique<AuthorizedFileRoot>(url, id);
    auto inbox = makeReceiver(url, root.get());
    receiver_ = std::move(inbox.receiver);
    // Copied out before the root is moved into the map, which leaves the local pointer empty.
    auto descriptor = root->descriptor();
    roots_[descriptor.id] = std::move(root);
    receiveDirectories_[id] = url;
    return descriptor;
}

// The inbox is created and opened from the root's held descriptor when there is a root, so a
// shared folder renamed and replaced meanwhile never receives anything.
FileTransferWorker::Inbox FileTransferWorker::makeReceiver(const Path& url,
                                                           const AuthorizedFileRoot* root) const {
    // Owns a descriptor only when no root lends one. It is declared outside the branch so that the
    // folder stays open for all the calls below.
    FileDescriptor byPath;
    int folder = -1;
    if (root != nullptr) {
        folder = root->directory();
    } else {
        byPath = openFolder(url);
        folder = byPath.get();
    }
    std::string name(inboxNames::inbox);
    // An inbox left from earlier is accepted at this point; whether it may be used is decided by
    // the checks that follow. The umask can only take bits away from 0700, never open the folder
    // to others.
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) failWith(Case::ioFailure);
    struct stat seen {};
    // The entry is examined without following links, so a link named like the inbox fails the
    // folder test even if its target is private.
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !isPrivateFolder(seen)) {
        failWith(Case::unauthorized);
    }
    if (!canWriteAndSearch(folder, name.c_str())) failWith(Case::ioFailure);
    FileDescriptor inbox(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!inbox) failWith(Case::ioFailure);
    struct stat opened {};
    // The name could be given to another folder between the look and the open. Matching device and
    // inode numbers show that both calls saw the same folder, and the privacy rule is applied
    // again in case its mode or owner changed.
    if (::fstat(inbox.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        !isPrivateFolder(opened)) {
        failWith(Case::unauthorized);
    }
    // The receiver gets the checked descriptor itself, while the path only goes back to the
    // caller. The size limit passed along is 10 × 1024 × 1024 × 1024 bytes, or 10 GiB.
    return {url / name, std::make_unique<FileTransferReceiver>(std::move(inbox), maximumBytes, disk_)};
}

FileTransferWorker::Path FileTransferWorker::receivedDirectoryNow(const UUID& rootID, bool authorized) const {
    // The stored path must still lead to the directory the root holds, since the folder may have
    // been moved or replaced after it was shared. An unknown id, a moved folder and missing
    // authorization all give the same error.
    auto root = roots_.find(rootID);
    auto folder = receiveDirectories_.find(rootID);
    if (!authorized || root == roots_.end() || folder == receiveDirectories_.end() ||
        !root->second->isSameDirectory(folder->second)) {
        failWith(Case::unauthorized);
    }
    auto inboxURL = folder->second / std::string(inboxNames::inbox);
    // The descriptor serves only the check and closes on return; the caller receives the path.
    FileDescriptor inbox(::open(inboxURL.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!inbox) failWith(Case::ioFailure);
    struct stat info {};
    if (::fstat(inbox.get(), &info) != 0 || !isPrivateFolder(info)) failWith(Case::unauthorized);
    return inboxURL;
}

// ---- Browsing.

std::optional<FileBrowserMessage> FileTransferWorker::browseNow(const FileBrowserMessage& message) {
    if (const auto* m = message.get<FileBrowserMessage::UploadRequest>())
        return admitUpload(m->transferID, m->rootID);
    if (const auto* m = message.get<FileBrowserMessage::ListPageRequest>()) {
        auto root = roots_.find(m->rootID);
        if (root == roots_.end()) failWith(Case::unauthorized);
        // The current uptime goes along with the cursor, so all times used for paging come from
        // the one clock chosen at construction.
        auto page = root->second->listPage(m->relativePath, m->cursor, true, uptime_());
        return FileBrowserMessage::ListPageResponse{m->requestID, std::move(page.entries), page.nextCursor};
    }
    if (const auto* m = message.get<FileBrowserMessage::ListRequest>()) {
        auto root = roots_.find(m->rootID);
        if (root == roots_.end()) failWith(Case::unauthorized);
        return FileBrowserMessage::ListResponse{m->requestID, root->second->list(m->relativePath, true)};
    }
    failWith(Case::invalidManifest);  // replies and root announcements never come from a client
}

FileTransferWorker::Awaitable<std::unique_ptr<FileTransferSender>> FileTransferWorker::hashDownload(
    std::weak_ptr<FileTransferWorker> weak, UUID rootID, std::string relativePath, UUID requestID) {
    auto self = weak.lock();
    if (!self) throw FileTransferCancelled();
    auto job = std::make_shared<HashJob>();
    // F_DUPFD_CLOEXEC duplicates the descriptor and sets close-on-exec in one step, which plain
    // dup() does not. The copy stays open when suspend or revoke clears the roots during the hash.
    job->folder = FileDescriptor(::fcntl(self->roots_.at(rootID)->directory(), F_DUPFD_CLOEXEC, 0));
    if (!job->folder) failWith(Case::ioFailure);
    job->relativePath = std::move(relativePath);
    job->requestID = requestID;
    job->disk = self->disk_;
    job->cancelled = std::make_shared<std::atomic<bool>>(false);
    // The token tells hashes apart even if a client repeats a request id. If hash 1 is dropped and
    // hash 2 starts, hash 1 later finds token 2 in pendingHash_ and leaves that entry alone.
    auto token = ++self->hashTokens_;
    self->pendingHash_ = PendingHash{token, requestID, job->cancelled};
    auto pool = self->hashExecutor_;
    // From here to the next lock() only locals may be used, because the worker can be destroyed
    // during the wait.
    self.reset();

    std::shared_ptr<FileTransferSender> sender;
    std::exception_ptr failure;
    try {
        auto hashing = asyncHash(pool, std::move(job), asio::use_awaitable);
        sender = co_await std::move(hashing);
    } catch (...) {
        // Kept until the worker is locked again, so that the pending entry can be cleared before
        // the failure goes on to the caller.
        failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) throw FileTransferCancelled();
    bool current = self->pendingHash_ && self->pendingHash_->token == token;
    if (failure) {
        // Only this hash's own entry is cleared; a newer one belongs to another download.
        if (current) self->pendingHash_.reset();
        std::rethrow_exception(failure);
    }
    // The hash succeeded, but cancelHash, suspend or revoke gave it up meanwhile, so its sender is
    // discarded.
    if (!current) throw FileTransferCancelled();
    self->pendingHash_.reset();
    // The waiting call may have been cancelled after the hash last looked at its flag. The sender
    // is then discarded too, and since pendingHash_ is already clear the next download can begin.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw FileTransferCancelled();
    }
    // The job was the only owner of the sender.
    auto owned = std::make_unique<FileTransferSender>(std::move(*sender));
    co_return owned;
}

void FileTransferWorker::dropPendingHash() {
    // The job holds the flag as well, so it still sees the change after the entry is gone.
    // Clearing the entry at once lets a new download start while the old hash is still winding
    // down.
    if (pendingHash_) pendingHash_->cancelled->store(true);
    pendingHash_.reset();
}

bool FileTransferWorker::cancelHashNow(const UUID& transferID) {
    // False means that no pending hash has this id, which endTransfer takes as the sign to look
    // further.
    if (!pendingHash_ || pendingHash_->requestID != transferID) return false;
    dropPendingHash();
    return true;
}

FileBrowserMessage FileTransferWorker::admitUpload(const UUID& transferID, const UUID& rootID) {
    auto folder = receiveDirectories_.find(rootID);
    auto root = roots_.find(rootID);
    if (folder == receiveDirectories_.end() || root == roots_.end() ||
        !root->second->isSameDirectory(folder->second)) {
        failWith(Case::unauthorized);
    }
    // The first request builds a fresh receiver on the root's inbox, and only then records the
    // admission, so a failure admits nothing. Repeating the request with the same two ids is
    // answered as accepted without touching the receiver; any other pair is a conflict while this
    // upload lasts.
    if (!admittedUpload_) {
        receiver_ = makeReceiver(folder->second, root->second.get()).receiver;
        admittedUpload_ = UploadAdmission{transferID, rootID, false};
    } else if (admittedUpload_->id != transferID || admittedUpload_->rootID != rootID) {
        failWith(Case::conflict);
    }
    return FileBrowserMessage::UploadAccepted{transferID, rootID};
}

// ---- Sending side of an upload.

FileTransferMessage FileTransferWorker::prepareUploadNow(const Path& url, bool authorized) {
    // The sender slot is shared with downloads, so a prepared or still hashing download blocks
    // this too. If authorizedFile throws, the slot stays empty.
    if (sender_ || pendingHash_) failWith(Case::conflict);
    sender_ = FileTransferSender::authorizedFile(url, UUID::random(), authorized);
    return sender_->start(true);
}

FileTransferMessage FileTransferWorker::resumeUploadNow(const Path& url,
                                                        const FileTransferSourceCheckpoint& checkpoint,
                                                        const std::string& peerID,
                                                        const UUID& destinationRootID, bool authorized) {
    // The same slot rule as in prepareUploadNow; the saved checkpoint, peer and destination root
    // are passed where a new upload passes a random id.
    if (sender_ || pendingHash_) failWith(Case::conflict);
    sender_ = FileTransferSender::authorizedFile(url, checkpoint, peerID, destinationRootID, authorized);
    return sender_->start(true);
}

// ---- Transfer frames.

FileTransferMessage FileTransferWorker::preparedStartNow(bool authorized) {
    // Needs a sender from prepareUpload, resumeUpload or a download whose browser call has
    // finished; while the hash is still running there is none.
    if (!sender_) failWith(Case::invalidManifest);
    return sender_->start(authorized);
}

std::optional<FileTransferMessage> FileTransferWorker::receiveTransferNow(const FileTransferMessage& message,
                                                                          const std::string& peerID,
                                                                          bool authorized,
                                                                          std::int64_t maximumChunkBytes) {
    if (!authorized) failWith(Case::unauthorized);
    // Frames are routed by direction: Start and Chunk carry an incoming file to the receiver, an
    // Ack drives the sender, and the remaining kinds end a transfer.
    if (message.get<FileTransferMessage::Start>() || message.get<FileTransferMessage::Chunk>()) {
        return receiveUploadFrame(message, peerID);
    }
    if (message.get<FileTransferMessage::Ack>()) {
        if (!sender_) failWith(Case::invalidManifest);
        // The acknowledgement is applied before the next frame is requested, so a refusal by
        // exception sends nothing further.
        sender_->acknowledge(message, true);
        return sender_->next(true, maximumChunkBytes);
    }
    return endTransfer(message, peerID);
}

std::optional<FileTransferMessage> FileTransferWorker::receiveUploadFrame(const FileTransferMessage& message,
                                                                          const std::string& peerID) {
    bool isStart = message.get<FileTransferMessage::Start>() != nullptr;
    // Once a folder is shared, a Start must carry the id that was admitted through browsing. With
    // no shared folder, an inbox set by configureReceiveDirectory takes a Start without admission.
    if (isStart && !receiveDirectories_.empty() &&
        (!admittedUpload_ || admittedUpload_->id != message.transferID())) {
        failWith(Case::unauthorized);
    }
    if (!receiver_) failWith(Case::unauthorized);
    auto reply = receiver_->receive(message, peerID, true);
    if (isStart) {
        // A Start answered with Cancel frees the admission for another upload. Any other outcome,
        // including no reply, marks it as started, and from then on endTransfer lets the receiver
        // handle its end.
        if (reply && reply->get<FileTransferMessage::Cancel>())
            admittedUpload_.reset();
        else if (admittedUpload_)
            admittedUpload_->started = true;
    }
    return reply;
}

std::optional<FileTransferMessage> FileTransferWorker::endTransfer(const FileTransferMessage& message,
                                                                   const std::string& peerID) {
    const auto& id = message.transferID();
    // The owner of the id is sought in order: the pending hash, the sender, an admission not yet
    // started, and last the receiver. The first two are dropped without a reply.
    if (cancelHashNow(id)) return std::nullopt;
    if (sender_ && sender_->transferID() == id) {
        sender_.reset();
        return std::nullopt;
    }
    bool isCancel = message.get<FileTransferMessage::Cancel>() != nullptr;
    // The receiver has not accepted a Start for this id, so the Cancel is settled here and not
    // passed on as a frame.
    if (isCancel && admittedUpload_ && admittedUpload_->id == id && !admittedUpload_->started) {
        if (receiver_) receiver_->cancelActive();
        admittedUpload_.reset();
        return std::nullopt;
    }
    if (receiver_) {
        auto reply = receiver_->receive(message, peerID, true);
        // The admission is released after the receiver has handled the frame, whatever it replied.
        // If receive throws, the admission stays.
        if (admittedUpload_ && admittedUpload_->id == id) admittedUpload_.reset();
        return reply;
    }
    // A Cancel that matches nothing may simply have arrived late and is ignored; any other closing
    // frame without a receiver is an error.
    if (isCancel) return std::nullopt;
    failWith(Case::unauthorized);
}

void FileTransferWorker::endAll(bool deletePartialUpload) {
    // A download still waiting for its hash ends as cancelled, because its token is no longer
    // current. hashTokens_ keeps counting, so a hash started later cannot be mistaken for the
    // dropped one.
    dropPendingHash();
    roots_.clear();
    receiveDirectories_.clear();
    admittedUpload_.reset();
    sender_.reset();
    // The receiver has to cancel its active upload before it is destroyed below. With false that
    // call is skipped, which is the only difference between suspend and revoke.
    if (deletePartialUpload && receiver_) receiver_->cancelActive();
    receiver_.reset();
}

}  // namespace velto
