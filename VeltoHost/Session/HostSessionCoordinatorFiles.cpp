// The "files" channel: every browsing request and transfer frame goes through the session's file
// worker strictly one at a time, its replies go back on "files", and the whole file session is
// dropped at once when files may no longer be used. Also the host user's folder sharing and the
// reveal of received files. Work that leaves the strand notes the file generation first and
// keeps its outcome only while the generation is unchanged.
#include "VeltoHost/Session/HostSessionCoordinator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// A folder path as compared by the reveal: lexically normal, without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    // "/srv/./share/" becomes "/srv/share/", which has no file name, and then "/srv/share". The
    // root "/" is left alone. The work is on the text of the path, so symbolic links are not
    // resolved.
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

// What one file task carries away from the strand.
struct HostSessionCoordinator::FileTask {
    // Holds copies, so that runFileTask can work off the strand without reading the coordinator's
    // members.
    Bytes data;
    std::shared_ptr<FileTransferWorker> worker;
    // The right as it stood when the task started. deliverFileFrames asks again before anything is
    // sent.
    bool authorized = false;
    std::int64_t maximumChunkBytes = 0;
    std::string peerID;
    // Lets the strand recognise a result that belongs to a file session dropped in the meantime.
    std::uint64_t generation = 0;
    std::weak_ptr<HostSessionCoordinator> coordinator;
    // Shared with fileTask_; resetFileSession sets it to tell a running task that its session is
    // gone.
    std::shared_ptr<std::atomic<bool>> cancelled;
};

// Narrower than the curtain's rule: the desktopOnly tier gets no files.
bool HostSessionCoordinator::filesAvailable() const {
    auto connected = machine_.state().get<HostSessionState::Connected>();
    return connected && connected->tier == AuthorizationTier::full && !finished_ && !inbox_->isEmergencyStopped() &&
           sessionCapabilities_.fileTransfer;
}

// ---- Folder sharing.

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::shareFolder() {
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->runFolderAction(false); });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::restoreSharedFolders() {
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->runFolderAction(true); });
}

// Shares one folder or restores the earlier ones. Both end in the same four outcomes: the session
// moved on, the action failed, the host user chose nothing, or the roots are accepted. In the
// first three the new authorization is released here, since it is not yet in fileAuthorizations_
// and a reset would miss it.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::runFolderAction(bool restore) {
    if (!filesAvailable() || choosingFileFolder_ || !hello_) co_return;
    // Keeps a second share or restore from starting while this one waits, perhaps for the host
    // user. It is cleared again at the end, after the outcome has been dealt with.
    choosingFileFolder_ = true;
    auto generation = fileGeneration_;
    // The identity checked at hello against the key that signed the offer.
    std::string deviceID = hello_->deviceID.rawValue();
    auto factory = fileAuthorizationFactory_;
    auto making =
        callOn(mainExecutor_, [factory]() -> Awaitable<std::shared_ptr<HostFileAuthorization>> { co_return factory(); });
    auto authorization = co_await std::move(making);

    // Asked again after the wait for the factory, so the authorization gets the present answer and
    // not the one from the start.
    bool authorized = filesAvailable();
    auto worker = fileWorker_;
    std::optional<std::vector<FileBrowserRoot>> roots;
    std::exception_ptr failure;
    try {
        if (restore) {
            auto restoring = callOn(
                mainExecutor_, [authorization, worker, authorized, deviceID]() -> Awaitable<std::vector<FileBrowserRoot>> {
                    auto restored = authorization->restoreFolders(worker, authorized, deviceID);
                    co_return co_await std::move(restored);
                });
            roots = co_await std::move(restoring);
        } else {
            auto sharing = callOn(
                mainExecutor_, [authorization, worker, authorized, deviceID]() -> Awaitable<std::optional<FileBrowserRoot>> {
                    auto shared = authorization->shareFolder(worker, authorized, deviceID);
                    co_return co_await std::move(shared);
                });
            auto root = co_await std::move(sharing);
            // Gives sharing the same form as restoring: no choice becomes an empty list and a
            // chosen folder a list of one. Without a value, roots means that an exception was
            // caught.
            roots.emplace();
            if (root) roots->push_back(*root);
        }
    } catch (...) {
        // Kept for later because a coroutine may not await inside a catch handler, and both the
        // release and the report need to.
        failure = std::current_exception();
    }

    // Both parts are needed. Files may be available again after a reset in between, and then only
    // the changed generation shows that this result is out of date.
    bool current = filesAvailable() && generation == fileGeneration_;
    if (!current) {
        co_await releaseFileAuthorization(authorization);
        co_await resetFileSession(false);
    } else if (failure || (restore && roots->empty())) {
        // An empty restore counts as a failure and is reported as RestoreError, whereas an empty
        // share means that nothing was chosen and passes quietly.
        co_await releaseFileAuthorization(authorization);
        if (!failure) failure = std::make_exception_ptr(HostFileAuthorization::RestoreError());
        auto reporting = callOn(mainExecutor_, [authorization, failure]() -> Awaitable<void> {
            auto alert = authorization->reportFailure()(failure);
            co_await std::move(alert);
        });
        co_await std::move(reporting);
    } else if (roots->empty()) {
        // The host user chose nothing.
        co_await releaseFileAuthorization(authorization);
    } else {
        co_await acceptSharedRoots(std::move(authorization), std::move(*roots));
    }
    choosingFileFolder_ = false;
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::acceptSharedRoots(
    std::shared_ptr<HostFileAuthorization> authorization, std::vector<FileBrowserRoot> roots) {
    // Stored before the announcement, so that a failed send, which resets the file session,
    // releases this authorization too.
    fileAuthorizations_.push_back(std::move(authorization));
    for (auto& root : roots) {
        // A folder shared twice keeps its first entry, so the client does not see the same root ID
        // twice.
        bool known = std::any_of(fileRoots_.begin(), fileRoots_.end(), [&](const auto& r) { return r.id == root.id; });
        if (!known) fileRoots_.push_back(std::move(root));
    }
    co_await announceFileRoots();
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::releaseFileAuthorization(
    std::shared_ptr<HostFileAuthorization> authorization) {
    std::function<void()> release = [authorization] { authorization->releaseAll(); };
    co_await onMainThread(std::move(release));
}

// The only way the client learns the roots: it has no request for them.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::announceFileRoots() {
    // A send before the channel is open would fail and drop what the host user just shared.
    fileRootsDue_ = !filesChannelOpen_;
    if (fileRootsDue_) co_return;
    bool sent = true;
    try {
        // Sends the whole list, not just the new roots.
        FileBrowserMessage roots = FileBrowserMessage::Roots{fileRoots_};
        Bytes encoded = roots.encoded();
        co_await peer_->send(std::move(encoded), "files");
    } catch (const std::exception&) {
        sent = false;
    }
    if (!sent) co_await resetFileSession(false);
}

// Drops everything the file session holds. The generation moves on and the members are emptied
// before the first wait, so anything that resumes during the waits finds the session already gone.
// A task begun at generation 4, for example, comes back to 5 and its result is discarded.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::resetFileSession(bool suspend) {
    ++fileGeneration_;
    fileRootsDue_ = false;
    if (fileTask_) {
        fileTask_->store(true);
        fileTask_.reset();
    }
    pendingFileFrames_.clear();
    fileRoots_.clear();
    // Taking the list out leaves the member empty, so an overlapping reset does not release the
    // same authorizations again.
    auto taken = std::exchange(fileAuthorizations_, {});
    // A worker that fails is logged and the releases below still take place. They come last so
    // that the worker is told to stop before its folders are given up.
    try {
        if (suspend) {
            co_await fileWorker_->suspend();
        } else {
            co_await fileWorker_->revoke();
        }
    } catch (const std::exception& error) {
        log_.error(std::string("file session reset failed: ") + error.what());
    }
    for (auto& authorization : taken) co_await releaseFileAuthorization(authorization);
}

// ---- The channel.

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::filesChannelOpened() {
    filesChannelOpen_ = true;
    // Catches up on roots that were accepted while the channel was still closed.
    if (fileRootsDue_ && filesAvailable()) co_await announceFileRoots();
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleFilesMessage(Bytes data) {
    // A cancel of a download still being hashed must not wait behind the hash it cancels.
    if (fileTask_ && filesAvailable()) {
        std::optional<UUID> cancelled;
        try {
            auto frame = FileTransferMessage::decode(data);
            // A frame that is no cancel, or does not decode, is left for the normal path, which
            // decodes it again and deals with errors there.
            if (auto cancel = frame.get<FileTransferMessage::Cancel>()) cancelled = cancel->transferID;
        } catch (const std::exception&) {
        }
        bool consumed = false;
        if (cancelled) {
            try {
                consumed = co_await fileWorker_->cancelHash(*cancelled);
            } catch (const std::exception&) {
            }
        }
        // If no hash was cancelled, the frame goes on like any other, and waits its turn behind
        // the running task.
        if (consumed) co_return;
    }
    if (!filesAvailable() || !hello_) {
        co_await resetFileSession(false);
        co_return;
    }
    // Looked at afresh, since the task may have finished while cancelHash was awaited. The queue
    // is bounded so that a client sending faster than the worker runs cannot fill memory; the
    // frame over the limit is dropped and reported as "file_busy".
    if (fileTask_) {
        if (pendingFileFrames_.size() >= maximumPendingFileFrames) {
            HostSessionEvent event = HostSessionEvent::TransportError{"file_busy"};
            co_await apply(std::move(event));
            co_return;
        }
        pendingFileFrames_.push_back(std::move(data));
        co_return;
    }
    startFileTask(std::move(data));
}

// Needs hello_ to be set and no task to be running; handleFilesMessage checks both before it calls
// this.
void HostSessionCoordinator::startFileTask(Bytes data) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    fileTask_ = cancelled;
    FileTask task{std::move(data),
                  fileWorker_,
                  filesAvailable(),
                  sessionCapabilities_.maxFileChunkBytes,
                  hello_->deviceID.rawValue(),
                  fileGeneration_,
                  weak_from_this(),
                  std::move(cancelled)};
    // Off the strand: the strand stays free for the next frames and the cancel fast path.
    asio::co_spawn(strand_.get_inner_executor(), runFileTask(std::move(task)), asio::detached);
}

// Does the work for one frame and brings the outcome back to the strand. No exception from the
// work escapes: it becomes a failure that fileTaskFailed handles there.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::runFileTask(FileTask task) {
    if (task.cancelled->load()) co_return;
    std::vector<Bytes> frames;
    std::exception_ptr failure;
    try {
        std::optional<FileBrowserMessage> browsing;
        // Tried as a browsing message first and as a transfer frame second. Data that is neither
        // makes the second decode throw, and so counts as a failed task.
        try {
            browsing = FileBrowserMessage::decode(task.data);
        } catch (const std::exception&) {
            // Not a browsing message: a transfer frame, or nothing at all.
        }
        if (browsing) {
            frames = co_await browserReplies(*browsing, task);
        } else {
            auto frame = FileTransferMessage::decode(task.data);
            auto chunk = frame.get<FileTransferMessage::Chunk>();
            // A chunk of exactly the maximum passes. With a maximum of 1000 bytes, 1000 are
            // accepted and 1001 fail the task before the worker sees them.
            if (chunk && static_cast<std::int64_t>(chunk->data.size()) > task.maximumChunkBytes) {
                throw FileTransferError(FileTransferError::Case::invalidManifest);
            }
            auto reply =
                co_await task.worker->receiveTransfer(std::move(frame), task.peerID, task.authorized, task.maximumChunkBytes);
            if (reply) frames.push_back(reply->encoded());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // If the session is gone there is nobody to answer, and the result is dropped.
    auto coordinator = task.coordinator.lock();
    if (!coordinator) co_return;
    auto generation = task.generation;
    auto outcome = [coordinator, frames = std::move(frames), failure, generation]() mutable -> Awaitable<void> {
        if (failure) {
            co_await coordinator->fileTaskFailed(generation);
        } else {
            co_await coordinator->deliverFileFrames(std::move(frames), generation);
        }
    };
    auto delivering = callOn(coordinator->strand_, std::move(outcome));
    co_await std::move(delivering);
}

// Turns a browsing message into the frames to send. An error that can be tied to a request becomes
// a Denied reply, so a refused folder or file does not cost the client its file session.
HostSessionCoordinator::Awaitable<std::vector<Bytes>> HostSessionCoordinator::browserReplies(
    const FileBrowserMessage& message, const FileTask& task) {
    std::vector<Bytes> frames;
    std::exception_ptr failure;
    try {
        auto reply = co_await task.worker->browser(message, task.authorized);
        if (reply) {
            // No reply from browser means that the answer is the start frame of a prepared
            // download. After a reset the flag is set and that start is not fetched.
            frames.push_back(reply->encoded());
        } else if (!task.cancelled->load()) {
            auto start = co_await task.worker->preparedStart(task.authorized);
            frames.push_back(start.encoded());
        }
    } catch (const FileTransferCancelled&) {
        // The download's hash was cancelled: no reply at all.
        frames.clear();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return frames;
    auto requestID = message.requestID();
    // Without a request ID there is nothing to deny, so the error goes up to runFileTask and fails
    // the whole task.
    if (!requestID) std::rethrow_exception(failure);
    FileBrowserMessage denied = FileBrowserMessage::Denied{*requestID};
    frames.push_back(denied.encoded());
    co_return frames;
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::deliverFileFrames(std::vector<Bytes> frames,
                                                                                  std::uint64_t generation) {
    // Returns without touching fileTask_: the reset has cleared it already, and it may belong to a
    // newer task by now.
    if (generation != fileGeneration_) co_return;
    if (!filesAvailable()) {
        co_await resetFileSession(false);
        co_return;
    }
    for (auto& frame : frames) {
        // Each send is a wait in which the right to files or the generation can change, so both
        // are asked again before the next frame.
        if (!filesAvailable() || generation != fileGeneration_) {
            co_await resetFileSession(false);
            co_return;
        }
        bool sent = true;
        try {
            co_await peer_->send(std::move(frame), "files");
        } catch (const std::exception&) {
            sent = false;
        }
        if (!sent) {
            co_await resetFileSession(false);
            co_await channel_->close();
            co_return;
        }
    }
    // Freed only after the last frame has been sent, so replies to the next request cannot mix
    // with these. No wait lies between this and taking the next frame, so frames keep the order in
    // which they arrived.
    fileTask_.reset();
    if (!pendingFileFrames_.empty()) {
        auto next = std::move(pendingFileFrames_.front());
        pendingFileFrames_.pop_front();
        // Goes back through the normal entry, so a frame that waited is checked against the rights
        // of now, not those at its arrival.
        co_await handleFilesMessage(std::move(next));
    }
}

// The signalling channel's end then ends the session with "connection closed".
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::fileTaskFailed(std::uint64_t generation) {
    // A failure from a dropped file session is ignored; it must not close the channel under the
    // present one.
    if (generation != fileGeneration_) co_return;
    supportDiagnostics_.record(SupportEvent::failure(SupportFailure::transfer));
    co_await resetFileSession(false);
    co_await channel_->close();
}

// ---- Reveal.

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::revealReceivedFiles() {
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->revealNow(); });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::revealNow() {
    using Path = std::filesystem::path;
    if (!filesAvailable()) co_return;
    auto generation = fileGeneration_;
    // A copy, because the member may grow or be emptied during the waits in the loop.
    auto authorizations = fileAuthorizations_;
    std::vector<Path> inboxes;
    for (const auto& authorization : authorizations) {
        auto sorting = callOn(mainExecutor_, [authorization]() -> Awaitable<std::vector<FileBrowserRoot>> {
            co_return authorization->sortedRoots();
        });
        auto roots = co_await std::move(sorting);
        for (const auto& root : roots) {
            if (!filesAvailable() || generation != fileGeneration_) co_return;
            auto id = root.id;
            auto lookingUp = callOn(
                mainExecutor_, [authorization, id]() -> Awaitable<std::optional<Path>> {
                    // Looked up by ID at this moment, because the folder may have been released
                    // since the sorted list was made.
                    const auto& held = authorization->authorizedRoots();
                    auto found = held.find(id);
                    if (found == held.end()) co_return std::nullopt;  // released meanwhile
                    co_return found->second.url;
                });
            auto folder = co_await std::move(lookingUp);
            if (!folder) continue;
            std::optional<Path> inbox;
            try {
                // A root whose inbox cannot be had is skipped, and the others are still shown.
                inbox = co_await fileWorker_->receivedDirectory(id, true);
            } catch (const std::exception&) {
            }
            // Only an inbox directly inside the folder the host user shared.
            if (inbox && standardized(inbox->parent_path()) == standardized(*folder)) inboxes.push_back(*inbox);
        }
    }
    if (!filesAvailable() || generation != fileGeneration_ || inboxes.empty() || !fileViewer_) co_return;
    auto stop = inbox_;
    auto viewer = fileViewer_;
    std::function<void()> show = [stop, viewer, inboxes] {
        // The last check runs on the main thread itself, since an emergency stop may arrive after
        // the strand has handed the step over.
        if (!stop->isEmergencyStopped()) viewer->activateFileViewerSelectingURLs(inboxes);
    };
    co_await onMainThread(std::move(show));
}

}  // namespace velto::host
