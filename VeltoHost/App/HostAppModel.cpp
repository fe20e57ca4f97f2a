// The app model's life: construction over its parts, the service start, the ordered shut-down
// with its deadline, the settings and the user's actions.
#include "VeltoHost/App/HostAppModel.h"

#include <QSettings>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Files/AtomicFile.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/BoundedStream.h"

namespace velto::host {

namespace asio = boost::asio;

// Each entry point works on one set of parts, and the flags and generation counter that tie them
// together are touched only on the main thread. Launching starts the polling and a start task that
// waits for both permissions, starts the service and then connects the cloud link. Shut-down turns
// that task stale, then races the stopping of cloud link and service against a deadline, and
// callers that come later share its result. Setters tell observers, write the INI file and pass
// the value on to the part that acts on it. Work that outlives a call holds the model weakly where
// it may wait long, strongly where it must finish.
std::shared_ptr<HostAppModel> HostAppModel::make(Parts parts) {
    auto model = std::shared_ptr<HostAppModel>(new HostAppModel(std::move(parts)));
    model->readStoredSettings();
    return model;
}

HostAppModel::HostAppModel(Parts parts)
    : parts_(std::move(parts)),
      permissions_(parts_.permissions),
      reachability_(parts_.reachability),
      loginItem_(parts_.loginItem),
      service_(parts_.service),
      updater_(parts_.updater ? parts_.updater : std::make_shared<UnavailableHostUpdater>()),
      cloud_(parts_.cloud ? parts_.cloud : std::make_shared<UnavailableCloudLink>()) {}

// The start task holds the model only weakly, so the model can go while that task sleeps;
// cancelling ends the sleep early.
HostAppModel::~HostAppModel() { cancelServiceStart(); }

void HostAppModel::cancelServiceStart() {
    // Raised before the cancel, so the task finds itself stale however soon it wakes. A task that
    // is past its sleep is not cancelled and notices the new number at its next check.
    ++serviceStartGeneration_;
    auto start = std::exchange(serviceStart_, nullptr);
    if (start && serviceStartSleeping_) start->cancel();
    serviceStartSleeping_ = false;
}

void HostAppModel::readStoredSettings() {
    QSettings settings(parts_.settingsFile, QSettings::IniFormat);
    // Plain assignments, without `observers_`: `make` runs this before anyone holds the model, so
    // nobody can be observing yet.
    stayReachableWhilePluggedIn_ = settings.value(stayReachableKey, false).toBool();
    privacyCurtainEnabled_ = settings.value(privacyCurtainKey, false).toBool();
    parts_.curtainAllowed->store(privacyCurtainEnabled_);
    auto stored = settings.value(qualityModeKey);
    // Qt reads an unquoted INI value with a comma, such as `a,b`, as a string list, not a string.
    // The type check keeps such a value from being converted; text that names no mode gives
    // `automatic`.
    auto text = stored.typeId() == QMetaType::QString ? stored.toString().toStdString() : std::string();
    auto mode = hostQualityModeFromString(text).value_or(HostQualityMode::automatic);
    if (mode != service_->qualityMode()) service_->setQualityMode(mode);
}

void HostAppModel::writeSetting(const char* key, const QString& value) {
    QSettings settings(parts_.settingsFile, QSettings::IniFormat);
    settings.setValue(key, value);
    // `setValue` only changes memory; the sync writes the file now, so that the status below
    // covers this write. A failure is logged and the value stays in force for this run.
    settings.sync();
    if (settings.status() != QSettings::NoError) log_.error(std::string("setting not saved: ") + key);
}

// A string literal passed as the value would land in this overload, since pointer to bool is a
// standard conversion and wins over building a QString. Text settings must therefore be passed as
// a QString.
void HostAppModel::writeSetting(const char* key, bool value) {
    QSettings settings(parts_.settingsFile, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    if (settings.status() != QSettings::NoError) log_.error(std::string("setting not saved: ") + key);
}

void HostAppModel::setStartState(ServiceStartState state) { observers_.store(serviceStartState_, state); }

// Life.

void HostAppModel::applicationDidFinishLaunching() {
    if (parts_.grabStopShortcut && !stopShortcut_ && !shutdownStarted_) {
        // The model owns the shortcut and the shortcut owns this callback, so a strong reference
        // would be a cycle. The post brings the key press to the main thread, whichever thread
        // reports it.
        stopShortcut_ = parts_.grabStopShortcut([main = parts_.mainExecutor, weakSelf = weak_from_this()] {
            asio::post(main, [weakSelf] {
                if (auto self = weakSelf.lock()) self->stopRemoteSessions();
            });
        });
        if (stopShortcut_) observers_.notify();
    }
    // The paired devices are read now, not at the first connection: a damaged file is set aside
    // and said at start, where the user reading the log after a start looks for it.
    service_->reloadPairedDevices();
    permissions_->startPolling(permissionsInterval);
    reachability_->setEnabled(stayReachableWhilePluggedIn_, true);
    // A desktop that answers later is heard first: its silence opens the window, its yes does not.
    permissions_->whenSettled([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self || self->shutdownStarted_) return;
        // One missing permission is enough to open the window. The start below does not wait for
        // this answer; its own loop checks the permissions.
        if (!self->permissions_->screenRecording() || !self->permissions_->accessibility()) self->showSetupWindow();
    });
    startService();
}

void HostAppModel::startService() {
    if (shutdownStarted_) return;
    cancelServiceStart();
    // The cancel above has already raised the counter once. From 0 it goes to 1 there and to 2
    // here, and the new task is current only while the counter reads 2.
    auto generation = ++serviceStartGeneration_;
    serviceStart_ = CancellableTask::spawn(parts_.mainExecutor, [weakSelf = weak_from_this(), generation] {
        return runServiceStart(weakSelf, generation);
    });
}

HostAppModel::Awaitable<void> HostAppModel::runServiceStart(std::weak_ptr<HostAppModel> weakSelf,
                                                            std::uint64_t generation) {
    // A task that is no longer the model's current one ends without starting anything. The
    // generation is compared, not only the cancellation: a replaced task may not have begun to
    // sleep yet.
    auto current = [weakSelf, generation]() -> std::shared_ptr<HostAppModel> {
        auto self = weakSelf.lock();
        if (!self || self->serviceStartGeneration_ != generation || self->shutdownStarted_) return nullptr;
        return self;
    };
    // Taken out of the model because the sleep runs without a strong reference to it; the sleeper
    // must outlive the task. If the model is already gone this stays null, and the first check in
    // the loop returns before using it.
    TaskSleeper* sleeper = nullptr;
    if (auto self = current()) sleeper = self->parts_.sleeper;
    std::shared_ptr<HostService> service;
    for (;;) {
        auto self = current();
        if (!self) co_return;
        // A desktop that does not answer yet is waited for, and the user is told so.
        auto desktopWait = self->permissions_->pendingReason();
        // The second condition clears the desktop's own reason once it answers. When neither
        // holds, nothing is reported, so a reason set by someone else, such as the keyring, is not
        // wiped by this loop.
        if (desktopWait || self->waitingForDesktop_) {
            self->waitingForDesktop_ = desktopWait.has_value();
            self->reportStartWait(std::move(desktopWait));
        }
        if (self->permissions_->screenRecording() && self->permissions_->accessibility()) {
            self->setStartState(self->startWaitReason_ ? ServiceStartState::waiting : ServiceStartState::starting);
            // From here the task keeps the service alive by itself: `self` ends with the break,
            // and the model is not held while the service starts.
            service = self->service_;
            break;
        }
        self->setStartState(ServiceStartState::waitingForPermissions);
        self->serviceStartSleeping_ = true;
        // Without this the sleeping task would keep the model alive, and its destructor could not
        // run.
        self.reset();
        try {
            co_await sleeper->sleep(permissionsInterval);
        } catch (const std::exception&) {
            // Cancelled: seen at the next check.
        }
        // Only the current task may lower the flag: a replaced one waking late would otherwise
        // lower the flag of its successor, which could then no longer be cancelled in its sleep.
        if (auto still = current()) still->serviceStartSleeping_ = false;
    }
    co_await service->start();
    // A shut-down that began while the service was starting: the cloud link stays unconnected.
    auto self = current();
    if (!self) co_return;
    // A service that came back without listening leaves the state as it was; the cloud link is
    // connected either way.
    if (service->isListening()) self->setStartState(ServiceStartState::serving);
    self->cloud_->connect();
}

void HostAppModel::reportStartWait(std::optional<std::string> reason) {
    bool waiting = reason.has_value();
    // The reason is stored before the state moves, so an observer told of `waiting` already finds
    // the text. In other states only the text changes: a reason that comes during
    // `waitingForPermissions` turns into `waiting` when the start task has both permissions.
    observers_.store(startWaitReason_, std::move(reason));
    if (waiting && serviceStartState_ == ServiceStartState::starting) setStartState(ServiceStartState::waiting);
    if (!waiting && serviceStartState_ == ServiceStartState::waiting) setStartState(ServiceStartState::starting);
}

bool HostAppModel::relaunchAfterUpdate() {
    // The installation waits for sessions to end and admits none meanwhile; a session that is
    // live anyway is not cut off.
    if (!service_->sessions().empty()) {
        log_.notice("update installed; it starts with the next start of the host, a session is live");
        return false;
    }
    log_.notice("update installed; starting the installed version");
    // Set before the quit, since whoever ends the event loop reads it afterwards to decide on the
    // relaunch.
    relaunchRequested_ = true;
    requestQuit();
    return true;
}

void HostAppModel::stopRemoteSessions() {
    // The loop runs over a list of its own, so a session that leaves the service while it is being
    // stopped does not disturb it.
    auto sessions = service_->sessions();
    for (const auto& session : sessions) session->emergencyStop();
}

void HostAppModel::requestQuit() {
    if (quitHandler_) {
        quitHandler_();
        return;
    }
    // Without a handler only the model's parts are stopped; ending the event loop is the handler's
    // work.
    asio::co_spawn(parts_.mainExecutor, shutdown(), asio::detached);
}

HostAppModel::Awaitable<bool> HostAppModel::shutdown() {
    if (shutdownOutcome_) co_return *shutdownOutcome_;
    if (shutdownStarted_) {
        // A second request waits for the first.
        auto [outcome, continuation] = BoundedStream<bool>::make(StreamBuffering::keepOldest(1));
        // The waiter keeps its own copy of the continuation and the local one is dropped, so the
        // waiter list alone decides whether an answer still comes. A stream that ends without a
        // value counts as false.
        shutdownWaiters_.push_back([continuation](bool done) mutable { continuation.yield(done); });
        continuation = {};
        auto done = co_await outcome.next(asio::use_awaitable);
        co_return done.value_or(false);
    }
    // Set before the first suspension, so a second call made while this one waits takes the branch
    // above instead of stopping everything twice.
    shutdownStarted_ = true;
    auto self = shared_from_this();
    auto done = co_await runShutdown();
    // Stored before the waiters are called: a request made from then on returns at once and no
    // longer joins the list.
    shutdownOutcome_ = done;
    setStartState(ServiceStartState::stopped);
    auto waiters = std::move(shutdownWaiters_);
    for (auto& waiter : waiters) waiter(done);
    co_return done;
}

HostAppModel::Awaitable<bool> HostAppModel::runShutdown() {
    setStartState(ServiceStartState::shuttingDown);
    // Other programs may have the key again at once.
    if (std::exchange(stopShortcut_, nullptr)) observers_.notify();
    // The user's choice stays stored; only the assertion and the observation end.
    reachability_->setEnabled(false, true);
    cancelServiceStart();
    cancelSignIn();

    // Room for both racers: the later one's value is kept in the second slot and never read.
    auto [finished, continuation] = BoundedStream<bool>::make(StreamBuffering::keepOldest(2));
    auto self = shared_from_this();
    asio::co_spawn(
        parts_.mainExecutor,
        [self, continuation]() mutable -> Awaitable<void> {
            try {
                co_await self->stopEverything();
            } catch (const std::exception& error) {
                self->log_.error(std::string("shut-down step failed: ") + error.what());
            }
            // Reached after a failed step too: true says that the stopping ended before the
            // deadline, not that each step succeeded.
            continuation.yield(true);
        },
        asio::detached);
    auto timer = CancellableTask::spawn(
        parts_.mainExecutor,
        [sleeper = parts_.sleeper, deadline = parts_.shutdownDeadline, continuation]() mutable -> Awaitable<void> {
            try {
                co_await sleeper->sleep(deadline);
            } catch (const std::exception&) {
                co_return;  // everything stopped first
            }
            continuation.yield(false);
        });
    continuation = {};
    // The first value decides. With the default 5 s, stopping that takes 2 s gives true and the
    // timer is cancelled; stopping that takes 7 s gives false at 5 s, while its task runs on.
    auto first = co_await finished.next(asio::use_awaitable);
    timer->cancel();
    bool inTime = first.value_or(false);
    if (!inTime) {
        // Something still runs past the deadline: nothing of it may outlive the process.
        log_.error("shut-down did not finish in time; restoring the screens and releasing inhibitors");
        if (parts_.restoreCurtain) parts_.restoreCurtain();
        if (parts_.sleepGuard) parts_.sleepGuard->releaseAll();
        reachability_->setEnabled(false, true);
    }
    co_return inTime;
}

HostAppModel::Awaitable<void> HostAppModel::stopEverything() {
    // No session begins while the cloud link and the service stop: a hello that comes now is
    // closed, never answered and then left.
    service_->closeAdmission();
    auto disconnect = cloud_->disconnect(false);
    co_await std::move(disconnect);
    auto stop = service_->stop();
    co_await std::move(stop);
}

// Settings.

void HostAppModel::setStayReachableWhilePluggedIn(bool value) {
    observers_.store(stayReachableWhilePluggedIn_, value);
    writeSetting(stayReachableKey, value);
    // Once the shut-down has begun the choice is only stored, because applying it would switch
    // back on what `runShutdown` has switched off.
    if (!shutdownStarted_) reachability_->setEnabled(value, true);
}

void HostAppModel::setPrivacyCurtainEnabled(bool value) {
    observers_.store(privacyCurtainEnabled_, value);
    writeSetting(privacyCurtainKey, value);
    // Sessions read this flag from their own threads, so it changes before the curtains are looked
    // at. The call below is made for both values and leaves the decision to the service.
    parts_.curtainAllowed->store(value);
    asio::co_spawn(parts_.mainExecutor, service_->stopCurtainsIfDisabled(), asio::detached);
}

HostQualityMode HostAppModel::qualityMode() const { return service_->qualityMode(); }

void HostAppModel::setQualityMode(HostQualityMode mode) {
    if (mode != service_->qualityMode()) service_->setQualityMode(mode);
    auto name = toString(mode);
    // The length is passed along, so the name need not end in a null character.
    writeSetting(qualityModeKey, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

void HostAppModel::settingsFileChanged() {
    QSettings settings(parts_.settingsFile, QSettings::IniFormat);
    // Only the curtain switch is read again; other hand edits count from the next start. A removed
    // key reads as false and so also ends the curtains that are up.
    bool allowed = settings.value(privacyCurtainKey, false).toBool();
    observers_.store(privacyCurtainEnabled_, allowed);
    parts_.curtainAllowed->store(allowed);
    if (!allowed) asio::co_spawn(parts_.mainExecutor, service_->stopCurtainsIfDisabled(), asio::detached);
}

// User actions.

HostAppModel::Awaitable<void> HostAppModel::exportSupportReport() {
    // Keeps the model alive while the user takes time over the save dialog.
    auto self = shared_from_this();
    Bytes report;
    try {
        // Made before the user is asked, so a report that cannot be made shows its error without a
        // pointless dialog.
        report = parts_.makeSupportReport();
    } catch (const std::exception& error) {
        log_.error(std::string("support report not made: ") + error.what());
        observers_.store(supportExportError_, std::optional<std::string>(supportExportFailureText));
        co_return;
    }
    if (!parts_.chooseSaveLocation) co_return;
    auto choose = parts_.chooseSaveLocation(supportReportFileName);
    auto location = co_await std::move(choose);
    // A cancelled choice leaves an earlier error standing; only a successful save clears it.
    if (!location) co_return;
    try {
        writeFileAtomically(*location, std::string_view(reinterpret_cast<const char*>(report.data()), report.size()),
                            0600);
        observers_.store(supportExportError_, std::optional<std::string>());
    } catch (const std::exception& error) {
        log_.error(std::string("support report not saved: ") + error.what());
        observers_.store(supportExportError_, std::optional<std::string>(supportExportFailureText));
    }
}

HostAppModel::Awaitable<void> HostAppModel::signIn() {
    if (isSigningIn_) co_return;
    auto self = shared_from_this();
    observers_.store(isSigningIn_, true);
    observers_.store(signInError_, std::optional<std::string>());
    showSetupWindow();
    std::optional<AppleSignInResult> result;
    if (parts_.appleSignIn) {
        try {
            result = co_await parts_.appleSignIn->signIn();
        } catch (const AppleSignInError& error) {
            // The user's own cancel needs no word.
            if (error.errorCase() == AppleSignInError::Case::failed) {
                log_.notice("Sign-in in the browser did not finish: " + error.text());
                observers_.store(signInError_, std::optional<std::string>(signInFailureText));
            }
        }
    }
    // The flag covers the browser part only: it falls before the cloud link registers the result,
    // and also after a cancel or failure.
    observers_.store(isSigningIn_, false);
    if (!result) co_return;
    auto registering = cloud_->signIn(std::move(result->identityToken), std::move(result->rawNonce),
                                      std::move(result->authorizationCode));
    co_await std::move(registering);
}

void HostAppModel::cancelSignIn() {
    if (parts_.appleSignIn) parts_.appleSignIn->cancel();
}

void HostAppModel::showSetupWindow() {
    // The presenter is empty until the user interface sets it and again once that is taken down;
    // the request is then dropped.
    if (showSetupWindow_) showSetupWindow_();
}

void HostAppModel::showNoticesWindow() {
    if (showNoticesWindow_) showNoticesWindow_();
}

}  // namespace velto::host
