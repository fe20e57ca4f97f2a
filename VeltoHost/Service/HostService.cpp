// The host service's life: construction, the signer, start and stop, the session tasks, the
// system-event fan-out and the bounded wait for tasks.
#include "VeltoHost/Service/HostService.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/LAN/VeltoBonjour.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/ExceptionText.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Rethrows the stored exception to learn its type. Boost's system_error does not derive from the
// standard one, so each needs its own handler. Anything else counts as another failure, which
// bindListener() does not retry.
bool isAddressInUse(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::system::errc::address_in_use;
    } catch (const std::system_error& error) {
        return error.code() == std::errc::address_in_use;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Only asks the task to end; `ended` stays false until the spawn's completion handler calls
// finish().
void HostService::Task::cancel() const {
    if (task) task->cancel();
}

// A second call does nothing. `ended` is set before the waiters run so that they see it, and the
// list is moved out first so that a waiter may touch `onEnd` without upsetting the loop.
void HostService::Task::finish() {
    if (ended) return;
    ended = true;
    auto waiters = std::move(onEnd);
    onEnd.clear();
    for (auto& waiter : waiters) waiter();
}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
// because start() and stop() call shared_from_this().
std::shared_ptr<HostService> HostService::make(Dependencies dependencies) {
    return std::shared_ptr<HostService>(new HostService(std::move(dependencies)));
}

// The sleeper is dereferenced here and kept as a reference, so it must not be null and must
// outlive the service.
HostService::HostService(Dependencies d)
    : hostName_(std::move(d.hostName)),
      serviceName_(std::move(d.serviceName)),
      keyStore_(std::move(d.keyStore)),
      keyStoreUnlock_(std::move(d.keyStoreUnlock)),
      reportStartWait_(std::move(d.reportStartWait)),
      pairStore_(std::move(d.pairStore)),
      sleepGuard_(std::move(d.sleepGuard)),
      captureFactory_(std::move(d.captureFactory)),
      eventPoster_(std::move(d.eventPoster)),
      pairingPresenter_(std::move(d.pairingPresenter)),
      pairingThrottle_(std::move(d.pairingThrottle)),
      controllingSlot_(std::move(d.controllingSlot)),
      lanPortStore_(std::move(d.lanPortStore)),
      advertiser_(std::move(d.advertiser)),
      systemEvents_(std::move(d.systemEvents)),
      privacyCurtain_(std::move(d.privacyCurtain)),
      clipboardBackend_(std::move(d.clipboardBackend)),
      fileAuthorizationFactory_(std::move(d.fileAuthorizationFactory)),
      fileViewer_(std::move(d.fileViewer)),
      mainExecutor_(std::move(d.mainExecutor)),
      sessionExecutor_(std::move(d.sessionExecutor)),
      sleeper_(*d.sleeper),
      startListener_(std::move(d.startListener)),
      makePeer_(std::move(d.makePeer)) {
    if (!startListener_) {
        startListener_ = [](std::shared_ptr<LANListener> listener) { return listener->start(); };
    }
    if (!makePeer_) {
        // Captures a copy of the executor instead of `this`, so the factory does not depend on the
        // service's lifetime.
        makePeer_ = [executor = sessionExecutor_](const ICEConfiguration& ice, ScreenBitrateCaps caps) {
            return transport::WebRTCPeer::make(executor, transport::WebRTCPeer::Role::answerer,
                                               {{"control"}, {"input"}, {"files"}, {"clipboard"}}, ice, caps);
        };
    }
}

HostService::~HostService() {
    if (systemEvents_) systemEvents_->stop();
}

HostService::Awaitable<void> HostService::onMain(std::function<Awaitable<void>()> body) {
    return callOn(mainExecutor_, std::move(body));
}

// The signer is cached only after a successful load. A throw leaves `signer_` empty, which is what
// lets signerOnceUnlocked() call this again after each wait.
std::shared_ptr<const DeviceSigner> HostService::hostSigner() {
    if (signer_) return signer_;
    signer_ = DeviceIdentity::load(*keyStore_, preferSecureEnclave);
    return signer_;
}

std::string HostService::keyFailureText(const std::exception& error) { return KeychainError::plainText(error); }

void HostService::reportStart(std::optional<std::string> reason) {
    // The last report starts as none, so a first start that never has to wait tells nothing when
    // it clears the reason.
    if (reason == startReport_) return;
    startReport_ = reason;
    if (reportStartWait_) reportStartWait_(std::move(reason));
}

// Loops until the signer loads, the failure is one that waiting cannot cure, or a newer start or a
// stop has raised `generation_`. The last two give null, on which startOnMain() simply returns.
HostService::Awaitable<std::shared_ptr<const DeviceSigner>> HostService::signerOnceUnlocked(std::uint64_t generation) {
    // What the start waits for; none before it waited.
    enum class Wait { none, unlock, service, defaultCollection };
    Wait waiting = Wait::none;
    std::shared_ptr<const DeviceSigner> signer;
    for (;;) {
        std::string failure;
        // C++ forbids co_await inside a catch handler, so the handlers only record what to wait
        // for or why to give up, and the code below acts on it.
        Wait wait = Wait::none;
        try {
            signer = hostSigner();
            break;
        } catch (const KeychainError& error) {
            // A locked keyring, none running yet, or none to keep a new key in: never prompt,
            // never make a key over the one it keeps, never start or make one; wait.
            if (keyStoreUnlock_ && error.status() == KeychainError::interactionNotAllowed) {
                wait = Wait::unlock;
            } else if (keyStoreUnlock_ && error.status() == KeychainError::notAvailable) {
                wait = Wait::service;
            } else if (keyStoreUnlock_ && error.status() == KeychainError::noDefaultKeychain) {
                wait = Wait::defaultCollection;
            } else {
                failure = keyFailureText(error);
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) {
            log_.fault("host identity unavailable, not listening: " + failure);
            reportStart(std::string(keyringUnreadable));
            co_return nullptr;
        }
        // Logs and reports only when the kind of wait changes: two rounds of `unlock` followed by
        // one of `defaultCollection` give two notices, not three.
        if (std::exchange(waiting, wait) != wait) {
            switch (wait) {
                case Wait::unlock:
                    log_.notice("host identity waits for the keyring to be unlocked; not listening until then");
                    reportStart(std::string(keyringLockedWait));
                    break;
                case Wait::service:
                    log_.notice("host identity waits for a Secret Service on the session bus (none runs); not "
                                "listening until one does");
                    reportStart(std::string(secretServiceMissingWait));
                    break;
                default:
                    log_.notice("host identity waits for a default keyring (the Secret Service has no default "
                                "collection to keep the device key in); not listening until one is made or chosen");
                    reportStart(std::string(keyringNoDefaultWait));
                    break;
            }
        }
        auto waitingFor = wait == Wait::unlock    ? keyStoreUnlock_->untilUnlocked()
                          : wait == Wait::service ? keyStoreUnlock_->untilServiceRuns()
                                                  : keyStoreUnlock_->untilDefaultCollection();
        // The end of a wait is no proof that the key can be read: the next round tries the load
        // again and may find a different obstacle.
        co_await std::move(waitingFor);
        // Superseded while suspended: `signer` is still null here, and loading the key now would
        // serve a start that no longer counts.
        if (generation_ != generation) break;
    }
    reportStart(std::nullopt);
    if (generation_ != generation) co_return nullptr;
    co_return signer;
}

HostService::Awaitable<void> HostService::start() {
    return onMain([self = shared_from_this()] { return self->startOnMain(); });
}

// The order matters: first the signer, because the advertised record carries its device ID, then
// the port, then the observable state, and the accept loop last, so that no connection is admitted
// before the service shows itself as listening.
HostService::Awaitable<void> HostService::startOnMain() {
    // bindListener() sets `listener_` before the port is bound, so this also turns away a call
    // made while a bind is in progress.
    if (listener_) co_return;
    admissionClosed_ = false;
    // The number identifies this start across its suspensions. If it takes 1 and stop() then
    // raises the counter to 2, the resumed start compares 1 with 2 and leaves the state alone.
    auto generation = ++generation_;
    auto signer = co_await signerOnceUnlocked(generation);
    if (!signer) co_return;
    auto txtRecord = VeltoBonjour::txtRecord(DeviceID(signer->publicKey()), hostName_);
    // Set only once the signer is there: a start that waits for the keyring is told through
    // reportStart(), not shown as starting.
    store(isStarting_, true);
    auto bound = co_await bindListener(std::move(txtRecord), generation);
    // Nothing to undo here: bindListener() has reset the state after a failure, and a start
    // superseded by stop() had it reset there.
    if (!bound) co_return;
    store(isStarting_, false);
    store(port_, std::optional<std::uint16_t>(bound->port));
    // Kept so that the next start asks for the same port, also when the system chose this one.
    lanPortStore_->setPreferredPort(bound->port);
    store(isListening_, true);
    reportStart(std::nullopt);
    startSystemEvents();
    // The advertisement is usually seen a moment later; that change is logged of its own.
    log_.notice("listening on port " + std::to_string(bound->port) +
                ", advertised: " + (advertisedName_ ? "true" : "false"));
    startAcceptLoop(bound->listener, generation);
}

void HostService::advertisementChanged(std::uint64_t generation, std::optional<std::string> instanceName) {
    // The news was posted from another thread and may arrive after a stop or a restart; the
    // generation and the listener check drop it then. It may also come before the bind has
    // finished, since `listener_` is already set.
    if (generation != generation_ || !listener_ || instanceName == advertisedName_) return;
    if (instanceName) {
        log_.notice("advertised: true, as \"" + *instanceName + "\"");
    } else {
        log_.notice("advertised: false; devices must connect by address");
    }
    store(advertisedName_, std::move(instanceName));
}

// Tries the saved port up to `savedPortTries` times while it is busy, then once any port the
// system offers. Every other failure ends the start. After each suspension the generation is
// checked before shared state is changed, since a newer start may own it by then.
HostService::Awaitable<std::optional<HostService::Bound>> HostService::bindListener(
    std::map<std::string, std::string> txtRecord, std::uint64_t generation) {
    auto saved = lanPortStore_->preferredPort();
    // Privileged and out-of-range values become 0, which asks for any available port: 80 and 70000
    // give 0, while 50000 is kept.
    std::uint16_t wanted = saved && *saved >= 1024 && *saved <= 65535 ? static_cast<std::uint16_t>(*saved) : 0;
    int triesLeft = savedPortTries;
    for (;;) {
        auto listener = makeListener(txtRecord, wanted, wanted != 0, generation);
        // Published before the await so that a stop() during the bind finds this listener and
        // stops it. Each retry replaces it with a new one.
        listener_ = listener;
        std::exception_ptr failure;
        std::uint16_t port = 0;
        try {
            port = co_await startListener_(listener);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (generation_ == generation) co_return Bound{listener, port};
            // The bind succeeded for a start that no longer counts. Only the local listener is
            // stopped; `listener_` may already be empty or belong to a newer start.
            co_await listener->stop();
            co_return std::nullopt;
        }
        if (generation_ != generation) co_return std::nullopt;
        if (wanted != 0 && isAddressInUse(failure)) {
            // Counting down from 8 gives eight attempts with seven pauses of 250 ms between them,
            // so 1.75 s of pauses before the saved port is given up.
            if (--triesLeft > 0) {
                try {
                    co_await sleeper_.sleep(savedPortRetryDelay);
                } catch (const std::exception&) {
                    // A cancelled pause counts as over.
                }
                if (generation_ != generation) co_return std::nullopt;
                continue;
            }
            log_.notice("saved LAN port " + std::to_string(wanted) + " stayed busy; requesting an available port");
            // With 0 the busy-port branch above can no longer be taken, so the next failure is
            // final and the loop ends.
            wanted = 0;
            continue;
        }
        log_.error("listener failed to start: " + describeFailure(failure));
        // Emptied so that a later start() passes its first check and can try again.
        listener_.reset();
        store(isStarting_, false);
        reportStart(std::string(listenerFailed));
        co_return std::nullopt;
    }
}

// The loop owns the listener but only borrows the service, locking it for one step at a time, so a
// suspended loop does not keep the service alive. stop() cancels this task without waiting for its
// end.
void HostService::startAcceptLoop(std::shared_ptr<LANListener> listener, std::uint64_t generation) {
    auto task = std::make_shared<Task>();
    acceptTask_ = task;
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    task->task = CancellableTask::spawn(
        mainExecutor_,
        [weakSelf, listener, generation]() -> Awaitable<void> {
            for (;;) {
                auto connection = co_await listener->connections().next(asio::use_awaitable);
                if (!connection) break;
                // While every connection in the full waiting room has said what it waits for,
                // the next one waits its turn (the rest in the system's queue) instead of being
                // turned away: the main thread sees to those first.
                for (;;) {
                    // Asked again after each wake-up, since the room may have filled once more by
                    // then. The locked service is let go before the wait begins.
                    std::shared_ptr<TaskCompletion> freed;
                    if (auto self = weakSelf.lock()) freed = self->waitingRoomFreed();
                    if (!freed) break;
                    co_await freed->waitIgnoringError();
                    auto cancellation = co_await asio::this_coro::cancellation_state;
                    // Cancellation ends only the wait for room; the connection in hand still goes
                    // to admit().
                    if (cancellation.cancelled() != asio::cancellation_type::none) break;
                }
                if (auto self = weakSelf.lock()) self->admit(std::move(*connection));
            }
            auto self = weakSelf.lock();
            // A different generation means stop() or a newer start has taken over the state. With
            // the same one the listener ended by itself, so the state is cleared here, and the
            // empty `listener_` lets start() bind again.
            if (!self || self->generation_ != generation) co_return;
            self->log_.error("listener ended; not listening");
            self->store(self->isListening_, false);
            self->store(self->port_, std::optional<std::uint16_t>());
            self->store(self->advertisedName_, std::optional<std::string>());
            self->reportStart(std::string(listenerEnded));
            self->listener_.reset();
            self->acceptTask_.reset();
        },
        [task](std::exception_ptr) { task->finish(); });
}

// Each event becomes its own coroutine on the main executor, whatever thread it came from. The
// sessions handle it one after the other, and the completion is called after the last of them.
void HostService::startSystemEvents() {
    if (!systemEvents_) return;
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    auto main = mainExecutor_;
    systemEvents_->start([weakSelf, main](HostSystemEvent event, SystemEventCompletion completion) {
        asio::co_spawn(
            main,
            [weakSelf, event, completion]() mutable -> Awaitable<void> {
                auto self = weakSelf.lock();
                if (!self) co_return;
                // A copy, because sessions may come and go while one handles the event. The
                // service itself is released before the first await, so a slow session does not
                // hold it.
                auto sessions = self->sessions_;
                self.reset();
                for (const auto& session : sessions) co_await session->handle(event);
                completion.done();
            },
            asio::detached);
    });
}

void HostService::startSessionTask(std::shared_ptr<HostSessionCoordinator> session) {
    auto task = std::make_shared<Task>();
    auto id = session->sessionID();
    // Registered before the spawn so that stop() finds the task from the start.
    sessionTasks_[id] = task;
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    // Held on its own so that the completion handler can give the source back even when the
    // service is gone.
    auto preAuthSources = preAuthSources_;
    task->task = CancellableTask::spawn(
        mainExecutor_,
        [session]() -> Awaitable<void> {
            // A task cancelled before it began still runs its session, which sees the
            // cancellation at once and tears down: the channel closes with a bye.
            co_await asio::this_coro::throw_if_cancelled(false);
            auto running = session->start();
            co_await std::move(running);
        },
        [weakSelf, session, id, task, preAuthSources](std::exception_ptr) {
            // What admission took goes back however the task ended, whatever of it ran.
            preAuthSources->release(id);
            task->finish();
            auto self = weakSelf.lock();
            if (!self) return;
            auto& list = self->sessions_;
            auto before = list.size();
            // Removed by identity. The size tells whether the session was still listed; observers
            // and waiting devices hear of it only then.
            list.erase(std::remove(list.begin(), list.end(), session), list.end());
            if (list.size() != before) self->notify();
            auto entry = self->sessionTasks_.find(id);
            // stop() empties the map before the tasks end, so the entry may be missing; comparing
            // the task keeps this handler from erasing an entry that is not its own.
            if (entry != self->sessionTasks_.end() && entry->second == task) self->sessionTasks_.erase(entry);
            // A place came free: a proven device waiting for one has it first.
            if (list.size() != before) self->placeProvenWaiting();
        });
}

HostService::Awaitable<bool> HostService::stop() {
    return callOn(mainExecutor_, [self = shared_from_this()] { return self->stopOnMain(); });
}

void HostService::closeAdmission() {
    // The flag goes first, so that nothing can enter the waiting room while it is being emptied.
    admissionClosed_ = true;
    closeWaitingRoom();
}

HostService::Awaitable<bool> HostService::stopOnMain() {
    // Nothing admitted from here on can be missed by the wait for the sessions below.
    closeAdmission();
    // Raised before the waits below are ended, so that a start or accept loop they wake finds
    // itself superseded and leaves the state to this method.
    ++generation_;
    if (keyStoreUnlock_) keyStoreUnlock_->stop();
    store(isStarting_, false);
    store(isListening_, false);
    store(port_, std::optional<std::uint16_t>());
    store(advertisedName_, std::optional<std::string>());
    if (systemEvents_) systemEvents_->stop();
    if (auto accept = std::exchange(acceptTask_, nullptr)) accept->cancel();
    auto listener = std::exchange(listener_, nullptr);
    // The tasks move to a local list, because the wait below still needs them after the map is
    // cleared. All are cancelled before any is awaited, so the sessions tear down side by side
    // within one time limit.
    std::vector<std::shared_ptr<Task>> tasks;
    for (auto& [id, task] : sessionTasks_) tasks.push_back(task);
    sessionTasks_.clear();
    for (auto& task : tasks) task->cancel();
    // Outside the time limit: `teardownCap` bounds only the wait for the sessions.
    if (listener) co_await listener->stop();
    bool ended = co_await waitForTasks(std::move(tasks), teardownCap);
    if (!ended) log_.error("sessions still ending after " + std::to_string(teardownCap.count()) + " s; stopping without them");
    // Comes after the wait so that sessions still tearing down keep their hold on the display, but
    // runs even when some have not ended.
    sleepGuard_->releaseAll();
    co_return ended;
}

// Whichever comes first, the last task's end or the timer, puts a value in the stream and wakes
// the wait. Task ends are seen on the main thread, so the countdown needs no atomic.
HostService::Awaitable<bool> HostService::waitForTasks(std::vector<std::shared_ptr<Task>> tasks,
                                                       std::chrono::nanoseconds timeout) {
    auto ended = [](const std::shared_ptr<Task>& task) { return task->ended; };
    // A task that has ended has already run its waiters; one added now would never be called, and
    // the countdown would never reach zero.
    std::erase_if(tasks, ended);
    if (tasks.empty()) co_return true;
    auto [done, doneContinuation] = BoundedStream<int>::make(StreamBuffering::keepOldest(4));
    // Shared with the waiters because they can outlive this call: after a timeout they stay in
    // `onEnd` until their tasks finish. With three tasks it goes 3, 2, 1, 0, and only the last one
    // yields.
    auto remaining = std::make_shared<std::size_t>(tasks.size());
    for (auto& task : tasks) {
        task->onEnd.push_back([remaining, doneContinuation]() mutable {
            if (--*remaining == 0) doneContinuation.yield(0);
        });
    }
    auto timer = CancellableTask::spawn(mainExecutor_,
                                        [&sleeper = sleeper_, timeout, doneContinuation]() mutable -> Awaitable<void> {
                                            try {
                                                co_await sleeper.sleep(timeout);
                                            } catch (const std::exception&) {
                                                co_return;  // the tasks ended first
                                            }
                                            doneContinuation.yield(0);
                                        });
    // From here only the waiters and the timer hold a continuation.
    doneContinuation = {};
    co_await done.next(asio::use_awaitable);
    timer->cancel();
    // Read from the flags and not from what woke the wait: if the last task ends just as the timer
    // fires, the answer is still true.
    co_return std::all_of(tasks.begin(), tasks.end(), ended);
}

// Tags the listener's advertisement news with its generation: what a listener of generation 3
// still reports after a restart as 5 is dropped by advertisementChanged().
std::shared_ptr<LANListener> HostService::makeListener(std::map<std::string, std::string> txtRecord,
                                                       std::uint16_t port, bool failsWhenPortInUse,
                                                       std::uint64_t generation) {
    // Told on the advertiser's thread; the service hears it on the main thread.
    auto published = [weakSelf = weak_from_this(), main = mainExecutor_, generation](std::optional<std::string> name) {
        asio::post(main, [weakSelf, generation, name = std::move(name)]() mutable {
            if (auto self = weakSelf.lock()) self->advertisementChanged(generation, std::move(name));
        });
    };
    return LANListener::make(sessionExecutor_, serviceName_, std::move(txtRecord), port, failsWhenPortInUse,
                             advertiser_, sleeper_, std::move(published));
}

// Tokens count up from 1 and are not handed out again after a removal, so an old token cannot
// remove a newer observer.
int HostService::addObserver(std::function<void()> observer) {
    auto token = ++nextObserver_;
    observers_.emplace(token, std::move(observer));
    return token;
}

void HostService::removeObserver(int token) { observers_.erase(token); }

void HostService::notify() {
    // Calls copies, so an observer may add or remove observers, itself included. One removed
    // during the round may still be called in it; one added is first called in the next.
    std::vector<std::function<void()>> current;
    for (auto& [token, observer] : observers_) current.push_back(observer);
    for (auto& observer : current) observer();
}

}  // namespace velto::host
