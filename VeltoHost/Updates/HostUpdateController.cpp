/*
 * Carries one update from the signed feed to the installed package. A timer or the user starts a
 * check, which runs as a single coroutine: ask the delegate, read and verify the feed, compare
 * versions, ask the user, then download, verify, store and install. The timer and the check each
 * occupy a task slot, and cancelling the check's slot also stops a download, since it runs inside
 * the check. The flags shared between callbacks and coroutines have no lock, so all calls belong
 * on the main executor's thread.
 */
#include "VeltoHost/Updates/HostUpdateController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>


#include "VeltoCore/Cloud/HTTPTransport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Crypto/Ed25519.h"
#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/CodingError.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"
#include "VeltoHost/Updates/UpdateSettingsStore.h"

namespace asio = boost::asio;

namespace velto::host {
namespace {

constexpr const char* feedUnreadable = "The update information could not be read. Try again later.";
constexpr const char* feedUnsigned = "The update information is not signed by Morrowglint. No update was installed.";
constexpr const char* downloadFailed = "The update could not be downloaded. Try again later.";
constexpr const char* packageRefused = "The downloaded update failed its check and was not installed.";
constexpr const char* installFailed = "The system could not install the update.";
constexpr const char* sessionsLiveAtInstall = "Disconnect remote sessions before installing the update.";

// A failure of the update road: what went wrong for the log, and the text the user reads.
class UpdateFailure : public std::runtime_error {
public:
    // The user's text defaults to the download message, so code that fails for another reason must
    // pass its own. The pointer is kept without a copy and has to name a string that lives on,
    // such as the constants above.
    UpdateFailure(const std::string& detail, const char* userText = downloadFailed)
        : std::runtime_error(detail), userText(userText) {}
    const char* userText;
};

// Base64 decoding should see only the signature, not the line end of the file that carries it. For
// " abc=\n" the first kept index is 1 and the last is 4, so 4 - 1 + 1 = 4 characters remain.
std::string trimmedText(const Bytes& bytes) {
    std::string text = stringOf(bytes);
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted
        // call is repeated; a result of zero counts as failure, otherwise the loop could spin for
        // ever.
        auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// A task of the controller on the main thread; one cancelled before it began ends at its first
// step.
struct HostUpdateController::Task {
    // The state is shared by the slot, the coroutine and the completion handler, so it stays valid
    // after the slot is emptied or the controller is gone.
    std::shared_ptr<CancellableTask> running;
    bool ended = false;
    bool cancelled = false;
};

// The controller has to be owned by a shared pointer: its tasks reach it through weak_from_this,
// and runCheck calls shared_from_this, which throws without such an owner.
std::shared_ptr<HostUpdateController> HostUpdateController::make(Dependencies dependencies, UpdaterDelegate* delegate) {
    return std::shared_ptr<HostUpdateController>(new HostUpdateController(std::move(dependencies), delegate));
}

HostUpdateController::HostUpdateController(Dependencies dependencies, UpdaterDelegate* delegate)
    : d_(std::move(dependencies)),
      publicKey_(base64Decode(d_.configuration.publicKey).value_or(Bytes{})),
      delegate_(delegate) {}

HostUpdateController::~HostUpdateController() { stop(); }

bool HostUpdateController::automaticallyChecksForUpdates() const {
    return d_.settings ? d_.settings->automaticChecks().value_or(true) : true;
}

void HostUpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    // The choice is stored even before the updater has started; startUpdater then reads it to
    // decide whether to run the timer.
    if (d_.settings) d_.settings->setAutomaticChecks(enabled);
    if (!started_) return;
    if (enabled) startAutomaticChecks();
    else cancel(timerTask_);
}

void HostUpdateController::startUpdater() {
    if (started_) return;
    started_ = true;
    if (automaticallyChecksForUpdates()) startAutomaticChecks();
}

void HostUpdateController::stop() {
    started_ = false;
    cancel(timerTask_);
    cancel(checkTask_);
}

void HostUpdateController::checkForUpdates() {
    if (canCheckForUpdates()) startCheck(true);
}

void HostUpdateController::startCheck(bool userInitiated) {
    // Two tests are needed. The slot covers a check that is spawned but has not reached runCheck;
    // busy_ covers a cancelled one that has left its slot but is still unwinding.
    if (busy_ || (checkTask_ && !checkTask_->ended)) return;
    std::weak_ptr<HostUpdateController> weak = weak_from_this();
    spawn(checkTask_, [weak, userInitiated]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->runCheck(userInitiated);
    });
}

void HostUpdateController::abandonInstallation() {
    // The flag goes up before the cancellation, so that install can tell an abandoned installation
    // from an ordinary failure when it wakes.
    abandoned_ = true;
    cancel(checkTask_);
}

void HostUpdateController::startAutomaticChecks() {
    // A filled slot means the loop exists, so enabling the setting twice does not start a second
    // timer. cancel empties the slot, which lets a later call start afresh with the first delay.
    if (timerTask_) return;
    std::weak_ptr<HostUpdateController> weak = weak_from_this();
    TaskSleeper* sleeper = d_.sleeper;
    spawn(timerTask_, [weak, sleeper]() -> asio::awaitable<void> {
        std::chrono::nanoseconds wait = firstCheckDelay;
        while (true) {
            co_await sleeper->sleep(wait);
            wait = checkInterval;
            // The strong pointer lives for one round only and is released before the next sleep,
            // so a waiting timer does not keep the controller alive. The sleeper is a plain
            // pointer, captured separately, and must outlast the wait.
            auto self = weak.lock();
            if (!self) co_return;
            // Starts the check without waiting for it. If the previous check is still open, for
            // example at its question to the user, this round does nothing.
            self->startCheck(false);
        }
    });
}

void HostUpdateController::spawn(std::shared_ptr<Task>& slot, std::function<asio::awaitable<void>()> body) {
    auto task = std::make_shared<Task>();
    slot = task;
    auto run = [task, body = std::move(body)]() -> asio::awaitable<void> {
        // Covers a cancellation that arrives between spawning and the first step, before the body
        // has begun any operation that could be aborted.
        if (task->cancelled) co_return;
        co_await body();
    };
    task->running = CancellableTask::spawn(d_.mainExecutor, std::move(run), [task](std::exception_ptr error) {
        // Set on success, failure and cancellation alike; startCheck relies on it to accept a new
        // check while the old task still sits in the slot. The handler touches only the task,
        // never the controller.
        task->ended = true;
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& stopped) {
            // An aborted operation is the normal end of a cancelled task and is not logged as an
            // error.
            if (stopped.code() != asio::error::operation_aborted) {
                updatesLog.error(std::string("Update task failed: ") + stopped.what());
            }
        } catch (const std::exception& failure) {
            updatesLog.error(std::string("Update task failed: ") + failure.what());
        }
    });
}

void HostUpdateController::cancel(std::shared_ptr<Task>& slot) {
    // The slot is emptied first, so a successor can be spawned while the old task is still ending,
    // and a second cancel finds nothing to do.
    auto task = std::exchange(slot, nullptr);
    if (!task || task->cancelled) return;
    task->cancelled = true;
    task->running->cancel();
}

void HostUpdateController::report(bool toUser, const std::string& message) {
    // The log gets every message; the user sees it only for a check they asked for, so automatic
    // checks fail quietly.
    updatesLog.error("Software update: " + message);
    if (toUser && d_.userDriver) d_.userDriver->showError(message);
}

asio::awaitable<void> HostUpdateController::runCheck(bool userInitiated) {
    if (busy_) co_return;
    busy_ = true;
    // Clears the flag on every way out, including an exception or a cancellation; otherwise no
    // later check could start. It refers to a member, so the controller must outlive this
    // coroutine, which the pointer held in startCheck ensures.
    struct Idle {
        bool& busy;
        ~Idle() { busy = false; }
    } idle{busy_};
    auto self = shared_from_this();

    if (delegate_) {
        if (auto refusal = delegate_->mayPerformUpdateCheck()) {
            updatesLog.notice("Update check refused: " + refusal->localizedDescription);
            if (userInitiated && d_.userDriver) d_.userDriver->showError(refusal->localizedDescription);
            co_return;
        }
    }
    auto item = co_await readFeed(userInitiated);
    if (!item) co_return;
    // An equal version counts as up to date, and an older one in the feed is never offered.
    if (item->version <= d_.currentVersion) {
        if (userInitiated && d_.userDriver) d_.userDriver->showUpToDate();
        co_return;
    }
    // A skipped version silences automatic checks only. The user's own check offers it again, and
    // a newer version has a different text and is offered either way.
    if (!userInitiated && d_.settings && d_.settings->skippedVersion() == item->version.text()) co_return;
    if (!d_.userDriver) co_return;

    auto choice = co_await d_.userDriver->askAboutUpdate(*item);
    // Without a delegate the road ends here, so nothing is installed.
    if (!delegate_) co_return;
    if (choice == UpdateChoice::skip && d_.settings) d_.settings->setSkippedVersion(item->version.text());
    // The delegate hears of every choice, but its answer matters only for an installation.
    bool goOn = delegate_->userDidMakeChoice(choice);
    if (choice != UpdateChoice::install) co_return;
    if (!goOn) {
        // The host could not stop admitting sessions: never install under a live session.
        report(true, sessionsLiveAtInstall);
        co_return;
    }
    co_await install(*item);
}

asio::awaitable<Bytes> HostUpdateController::fetch(const boost::urls::url& url, std::chrono::seconds timeout,
                                                   std::size_t limit) {
    HTTPRequest request;
    request.url = url;
    request.timeout = timeout;
    // A longer answer fails in the transport before it is read whole.
    request.maxBodyBytes = limit;
    auto answer = co_await d_.transport->send(std::move(request));
    if (answer.response.statusCode != 200) {
        throw UpdateFailure("HTTP status " + std::to_string(answer.response.statusCode) + " from " +
                            std::string(url.buffer()));
    }
    // Measured again on the received data, so the limit holds whatever the transport did with
    // maxBodyBytes.
    if (answer.data.size() > limit) throw UpdateFailure("answer too large from " + std::string(url.buffer()));
    co_return std::move(answer.data);
}

asio::awaitable<std::optional<UpdateFeedItem>> HostUpdateController::readFeed(bool userInitiated) {
    Bytes document, signatureText;
    try {
        document = co_await fetch(d_.configuration.feedURL, feedTimeout, maxFeedBytes);
        auto signatureURL = d_.configuration.feedURL;
        // The signature lies beside the feed: /updates/feed.json becomes /updates/feed.json.sig,
        // with host and query unchanged. Its limit of 1024 bytes is ample, as an Ed25519 signature
        // of 64 bytes is 88 characters in Base64.
        signatureURL.set_path(std::string(signatureURL.path()) + ".sig");
        signatureText = co_await fetch(signatureURL, feedTimeout, 1024);
    } catch (const boost::system::system_error& error) {
        // A cancellation must travel on to end the whole check; turned into an empty result, it
        // would be reported as an unreadable feed.
        if (error.code() == asio::error::operation_aborted) throw;
        updatesLog.error(std::string("Update feed not read: ") + error.what());
        report(userInitiated, feedUnreadable);
        co_return std::nullopt;
    } catch (const std::exception& error) {
        updatesLog.error(std::string("Update feed not read: ") + error.what());
        report(userInitiated, feedUnreadable);
        co_return std::nullopt;
    }
    // Nothing of the document is looked at before its signature holds.
    auto signature = base64Decode(trimmedText(signatureText));
    // The signature covers the exact bytes received, so the document must not be trimmed or
    // converted before this point.
    if (!signature || !isValidEd25519Signature(publicKey_, *signature, document)) {
        report(userInitiated, feedUnsigned);
        co_return std::nullopt;
    }
    try {
        co_return UpdateFeedItem::decode(document);
    } catch (const DecodingError& error) {
        updatesLog.error(std::string("Signed update feed not understood: ") + error.what());
        report(userInitiated, feedUnreadable);
    }
    co_return std::nullopt;
}

asio::awaitable<void> HostUpdateController::install(UpdateFeedItem item) {
    // Both flags outlast an installation, so they are cleared before the cancel callback below is
    // handed out and can set one.
    downloadCancelled_ = false;
    abandoned_ = false;
    std::weak_ptr<HostUpdateController> weak = weak_from_this();
    if (d_.userDriver) {
        d_.userDriver->showInstalling(item, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->downloadCancelled_ = true;
            self->cancel(self->checkTask_);
        });
    }
    // Stays empty until the package is stored, which tells the clean-up below whether there is a
    // file to remove.
    std::filesystem::path package;
    std::optional<UpdateFailure> failure;
    try {
        // The length announced by the signed feed is also the download limit, so an oversized
        // answer fails in fetch and a short one at the next test.
        auto bytes = co_await fetch(item.packageURL, std::chrono::duration_cast<std::chrono::seconds>(packageTimeout),
                                    item.packageLength);
        // Checked before anything opens, unpacks or even stores it.
        if (bytes.size() != item.packageLength) throw UpdateFailure("package length differs from the feed", packageRefused);
        if (sha256(bytes) != item.packageSHA256) throw UpdateFailure("package digest differs from the feed", packageRefused);
        if (!isValidEd25519Signature(publicKey_, item.packageSignature, bytes)) {
            throw UpdateFailure("package signature is not valid", packageRefused);
        }
        package = writePackage(item, bytes);
        // The inner handlers give installer errors their own user text; left to the outer ones,
        // they would read as download failures. A cancellation passes through unchanged.
        try {
            co_await d_.installer->install(package);
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) throw;
            throw UpdateFailure(std::string("installer: ") + error.what(), installFailed);
        } catch (const UpdateFailure&) {
            throw;
        } catch (const std::exception& error) {
            throw UpdateFailure(std::string("installer: ") + error.what(), installFailed);
        }
    } catch (const UpdateFailure& error) {
        failure = error;
    } catch (const std::exception& error) {
        // An aborted operation lands here too, so the code below must look at the cancel and
        // abandon flags before it trusts this failure.
        failure = UpdateFailure(error.what());
    }
    std::error_code ignored;
    // The package goes whether the installation succeeded or not; an error in removing it does not
    // change the outcome.
    if (!package.empty()) std::filesystem::remove(package, ignored);

    if (!delegate_) co_return;
    if (downloadCancelled_) {
        updatesLog.notice("Update download cancelled by the user");
        delegate_->userDidCancelDownload();
        co_return;
    }
    if (failure || abandoned_) {
        // `failure` may be empty when the installation was abandoned, so it is read only when that
        // flag is down.
        std::string detail = abandoned_ ? std::string("abandoned") : std::string(failure->what());
        updatesLog.error("Software update aborted: " + detail);
        delegate_->didAbortWithError(detail);
        if (d_.userDriver) d_.userDriver->showError(abandoned_ ? installFailed : failure->userText);
        co_return;
    }
    updatesLog.notice("Software update " + item.version.text() + " installed");
    // The installed version starts in its place: no word about restarting by hand.
    if (delegate_->shouldRelaunchApplication() && d_.relaunch && d_.relaunch()) co_return;
    // Reached when no relaunch was wanted or possible, or when it returned false. After a
    // successful relaunch neither this message nor installationDidFinish follows.
    if (d_.userDriver) d_.userDriver->showInstalled(item);
    delegate_->installationDidFinish();
}

std::filesystem::path HostUpdateController::writePackage(const UpdateFeedItem& item, const Bytes& bytes) {
    std::error_code error;
    std::filesystem::create_directories(d_.downloadFolder, error);
    ::chmod(d_.downloadFolder.c_str(), 0700);
    auto path = d_.downloadFolder / item.packageFileName();
    // O_EXCL below refuses an existing name, so a package left by an earlier run must go first.
    // Errors here and in creating the folder are not examined, because they show up when the file
    // is opened.
    std::filesystem::remove(path, error);
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The data is flushed to disk before the path is handed to the installer. On failure the
    // partial file is removed here, since install never receives its path.
    if (!file || !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
        std::filesystem::remove(path, error);
        throw UpdateFailure("package could not be stored in " + d_.downloadFolder.string());
    }
    return path;
}

}  // namespace velto::host
