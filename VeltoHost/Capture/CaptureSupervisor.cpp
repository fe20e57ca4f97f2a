/*
 * Keeps one display's capture alive: it starts a capturer, watches it for stops and display
 * changes, and replaces it when the restart machine says so. Stream stops, display changes, timers
 * and wake-ups become events for feed(), which passes them to the machine and hands the resulting
 * actions to perform(). That spawns at most one current pending action, a restart or a delayed
 * look at the displays, whose result is fed back as the next event. State is touched on one
 * strand, but each co_await lets other strand work run in between, so code that resumes checks
 * ended_, its cancellation or the current capturer_ before it acts.
 */
#include "VeltoHost/Capture/CaptureSupervisor.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/Capture/DesktopCanvasCaptureSession.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/SessionError.h"
#include "VeltoHost/System/HostSystemEvent.h"

namespace velto::host {

namespace asio = boost::asio;
using Action = CaptureRestartAction;
using Event = CaptureRestartEvent;

namespace {

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Falls back to "unknown error" both for a null pointer and for an exception that does not derive
// from std::exception, so it can be used in a log line without a check.
std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Relays whose removal failed stay alive: the watcher may still hold their address.
void keepForever(std::shared_ptr<ReconfigurationRelay> relay) {
    static std::mutex lock;
    // The vector is allocated and never freed, so its relays also outlive static destruction at
    // process exit.
    static auto* kept = new std::vector<std::shared_ptr<ReconfigurationRelay>>();
    std::lock_guard guard(lock);
    kept->push_back(std::move(relay));
}

}  // namespace

// The constructor is private, which rules out std::make_shared. Shared ownership is required all
// the same, since onStrand() calls shared_from_this().
std::shared_ptr<CaptureSupervisor> CaptureSupervisor::make(asio::any_io_executor executor, Dependencies dependencies) {
    return std::shared_ptr<CaptureSupervisor>(new CaptureSupervisor(std::move(executor), std::move(dependencies)));
}

CaptureSupervisor::DisplayProvider CaptureSupervisor::shareableDisplays(std::shared_ptr<ScreenCaptureBackend> screen) {
    return [screen]() -> asio::awaitable<std::optional<std::vector<CaptureDisplay>>> {
        // The blocking call holds its own reference to the backend, so the backend lives until the
        // read has finished.
        auto blocking = runBlocking([screen] { return screen->shareableDisplays(); });
        co_return co_await std::move(blocking);
    };
}

CaptureSupervisor::CaptureSupervisor(asio::any_io_executor executor, Dependencies dependencies)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      registrar_(std::move(dependencies.registrar)),
      displayProvider_(std::move(dependencies.displayProvider)),
      probe_(std::move(dependencies.probe)),
      platform_(std::move(dependencies.platform)),
      sleeper_(dependencies.sleeper ? dependencies.sleeper : &SystemTaskSleeper::shared()),
      clock_(dependencies.clock ? std::move(dependencies.clock) : [] { return Clock::now(); }),
      sharedAudioSource_(dependencies.audioSource) {}

CaptureSupervisor::~CaptureSupervisor() {
    // Covers a supervisor destroyed without stop(). After stop() the pointer is null, so the relay
    // is not removed a second time.
    if (reconfiguration_) unregisterReconfiguration(std::move(reconfiguration_));
}

// Runs the body on the strand and pairs it with a completion that is signalled however the body
// ends; an exception is dropped. cancelNow() is only a request, so code that needs the body to be
// over must wait on `done` as well.
CaptureSupervisor::Task CaptureSupervisor::spawnTask(std::function<asio::awaitable<void>()> body) {
    Task task{nullptr, std::make_shared<TaskCompletion>(strand_)};
    // A cancelled task still finishes what it awaits (a capturer it started is stopped again);
    // it looks at its cancellation where it matters instead.
    auto guarded = [body = std::move(body)]() -> asio::awaitable<void> {
        // Must come before the body is awaited. With throwing off, a cancelled body has to read
        // its cancellation state itself, as the tasks below do after their waits.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await body();
    };
    task.task = CancellableTask::spawn(strand_, std::move(guarded),
                                       [done = task.done](std::exception_ptr) { done->complete(); });
    return task;
}

// Reads the quality policy at the time of the call. setQualityPolicy() refuses changes after
// start, so a restarted capturer gets the same policy as the first one.
std::shared_ptr<DisplayCapturer> CaptureSupervisor::makeCapturer(std::uint32_t displayID) {
    return DisplayCapturer::make(executor_, displayID, qualityPolicy_, platform_);
}

// Sorts an exception into the code the restart machine works with: a display capturer error counts
// as a lost display, a stream error brings its own code, and anything else is fatal. The pointer
// must not be null, as rethrowing a null one is undefined.
std::int64_t CaptureSupervisor::stopCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DisplayCapturerError&) {
        return CaptureStopCode::displayGone;
    } catch (const CaptureStreamError& e) {
        return e.code();
    } catch (...) {
        return CaptureStopCode::fatal;
    }
}

// MARK: start and stop

asio::awaitable<void> CaptureSupervisor::start(std::shared_ptr<transport::ScreenVideoSource> videoSource,
                                               GiveUpHandler onGiveUp) {
    return onStrand<void>([videoSource, onGiveUp](CaptureSupervisor& self) -> asio::awaitable<void> {
        // A second start, or one after stop(), does nothing. started_ is set before the first
        // co_await, so a start that arrives while this one is suspended also returns here.
        if (self.started_ || self.ended_) co_return;
        self.started_ = true;
        self.onGiveUp_ = onGiveUp;
        self.videoSource_ = std::make_unique<CaptureVideoSource>(self.executor_, videoSource);
        // Without both a shared source and platform audio, audioSource_ stays null and the later
        // feeder calls skip sound.
        if (self.sharedAudioSource_ && self.platform_.audio) {
            self.audioSource_ = std::make_unique<CaptureAudioSource>(self.executor_, *self.sharedAudioSource_);
        }

        auto displays = co_await self.listDisplays();
        // stop() may have run while the list was being read, and nothing may be started after it.
        if (self.ended_) co_return;
        auto main = displays ? CaptureRestartMachine::fallbackDisplay(*displays) : std::nullopt;
        if (!main) {
            // Nothing to start on; the restart machine looks again as for any failed start.
            captureLog().error(displays ? "capture start failed: no display is listed"
                                        : "capture start failed: the display list cannot be read "
                                          "(the desktop does not answer)");
            // No display was chosen, so the ID is 0. A list that was read but offers no display
            // reports displayGone; a list that could not be read (nullopt) reports
            // monitorListUnavailable.
            self.feed(Event::startFailed(
                displays ? CaptureStopCode::displayGone : CaptureStopCode::monitorListUnavailable, 0));
            co_return;
        }
        std::uint32_t mainID = main->id;

        auto capturer = self.makeCapturer(mainID);
        std::exception_ptr failure;
        try {
            co_await capturer->start();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A failure that arrives after stop() is neither logged nor fed, because the session
            // is already over.
            if (self.ended_) co_return;
            captureLog().error("capture start on display " + std::to_string(mainID) +
                               " failed: " + describe(failure));
            self.feed(Event::startFailed(stopCode(failure), mainID));
            co_return;
        }
        auto captured = capturer->captured();
        // This capturer has not reached capturer_ yet, so stop() cannot find it. It has to be
        // stopped here or its stream would stay open.
        if (self.ended_ || !captured) {
            co_await capturer->stop();
            co_return;
        }
        // Attached before the event is fed, so that actions returned for it find the new capturer
        // in capturer_.
        self.attach(capturer);
        self.feed(Event::started(*captured));
    });
}

asio::awaitable<void> CaptureSupervisor::stop() {
    return onStrand<void>([](CaptureSupervisor& self) -> asio::awaitable<void> {
        // Set before anything is awaited, so a start or restart that resumes during the waits
        // below sees it and stops its own capturer instead of attaching it.
        self.ended_ = true;
        // Goes straight to the machine instead of through feed(): the returned actions are dropped
        // and no new task is spawned.
        self.machine_.handle(Event::sessionEnded());
        if (self.stableTimer_) self.stableTimer_->cancelNow();
        self.stableTimer_.reset();
        if (self.stopWatcher_) self.stopWatcher_->cancelNow();
        self.stopWatcher_.reset();
        // Waits for a running restart to settle before capturer_ is read. Otherwise that restart
        // could still be bringing up a stream while the rest is torn down.
        co_await self.cancelPendingAction();
        if (self.reconfiguration_) self.unregisterReconfiguration(std::exchange(self.reconfiguration_, nullptr));
        // The feeders stop before the capturer, so they are no longer passing on its output while
        // it shuts down.
        if (self.videoSource_) self.videoSource_->stopFeeder();
        if (self.audioSource_) {
            self.audioSource_->stop();
            self.audioSource_.reset();
        }
        if (auto capturer = self.capturer_) {
            co_await capturer->stop();
            // Read after the stop and before the capturer is released; stoppedCaptureCount()
            // returns this number once no capturer is left.
            self.stoppedCaptureCount_ = capturer->openStreamCount();
            self.capturer_.reset();
        }
    });
}

// Requests cancellation, then waits until the task has really finished. The pending action must
// not call this on itself, as it would wait for its own end.
asio::awaitable<void> CaptureSupervisor::cancelPendingAction() {
    if (auto pending = std::exchange(pendingAction_, std::nullopt)) {
        pending->cancelNow();
        co_await pending->done->waitIgnoringError();
    }
}

// MARK: the restart machine's actions

void CaptureSupervisor::feed(const CaptureRestartEvent& event) {
    // The state is judged before handle(), which may change it. Failed restarts and repeated looks
    // within one recovery thus keep lookDue_, and only an event from outside a recovery clears it.
    // The reset must also precede perform(), which computes the next wait from lookDue_.
    const auto& before = machine_.state();
    bool recovering = before.is<CaptureRestartState::Recovering>() || before.is<CaptureRestartState::Restarting>();
    auto actions = machine_.handle(event);
    // A new recovery counts its back-off from now.
    if (!recovering) lookDue_.reset();
    perform(actions);
}

asio::awaitable<std::optional<std::vector<CaptureDisplay>>> CaptureSupervisor::listDisplays() {
    // Set before the wait, so knownDisplays() does not start a second query while this one is
    // open; until an answer comes it returns the last list, or an empty one.
    displaysAsked_ = true;
    auto displays = co_await displayProvider_();
    // A failed read leaves the previous list in place.
    if (displays) lastDisplays_ = *displays;
    co_return displays;
}

asio::awaitable<std::vector<CaptureDisplay>> CaptureSupervisor::knownDisplays() {
    if (displaysAsked_) co_return lastDisplays_.value_or(std::vector<CaptureDisplay>{});
    auto displays = co_await listDisplays();
    co_return displays.value_or(std::vector<CaptureDisplay>{});
}

// Carries out the machine's actions in order. The spawned tasks hold the supervisor weakly, so a
// long back-off does not keep it alive.
void CaptureSupervisor::perform(const std::vector<CaptureRestartAction>& actions) {
    std::weak_ptr<CaptureSupervisor> weak = weak_from_this();
    for (const auto& action : actions) {
        if (auto giveUp = action.get<Action::GiveUp>()) {
            captureLog().error("capture gave up: " + giveUp->reason);
            if (onGiveUp_) onGiveUp_(giveUp->reason);
        } else if (auto restart = action.get<Action::Restart>()) {
            captureLog().notice("capture restart #" + std::to_string(restart->number) + " on display " +
                                std::to_string(restart->displayID) + " (reason " +
                                std::string(toString(restart->reason)) + ", attempt " +
                                std::to_string(restart->attempt) + ")");
            // Cancels without waiting, because this may be running inside the pending action
            // itself: a look that feeds its list can lead straight to a restart. Waiting here
            // would then never end.
            if (pendingAction_) pendingAction_->cancelNow();
            std::uint32_t displayID = restart->displayID;
            pendingAction_ = spawnTask([weak, displayID]() -> asio::awaitable<void> {
                if (auto self = weak.lock()) co_await self->restartOn(displayID);
            });
        } else if (auto requery = action.get<Action::Requery>()) {
            if (pendingAction_) pendingAction_->cancelNow();
            auto now = clock_();
            // Zero means at once (a wake); a back-off runs from when the last look was due.
            auto due = requery->after > std::chrono::milliseconds(0) && lookDue_ ? *lookDue_ + requery->after
                                                                                 : now + requery->after;
            // Stores the due time, not the time the look really happens. With the last look due at
            // 10 s and a back-off of 4 s, the next is due at 14 s: at 13 s the wait is 1 s, at 15
            // s it is zero, and in both cases the following back-off counts from 14 s.
            lookDue_ = due;
            auto wait = due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now)
                                  : std::chrono::nanoseconds(0);
            // Copied so that the task can sleep and read the list without the supervisor. The
            // sleeper is a plain pointer and must outlive these tasks.
            auto sleeper = sleeper_;
            auto provider = displayProvider_;
            pendingAction_ = spawnTask([weak, wait, sleeper, provider]() -> asio::awaitable<void> {
                if (wait > std::chrono::nanoseconds(0)) {
                    try {
                        co_await sleeper->sleep(wait);
                    } catch (...) {
                        co_return;
                    }
                }
                // Checked explicitly because cancellation does not throw in these tasks; a sleep
                // may return normally although a newer action has replaced this one.
                if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
                std::optional<std::vector<CaptureDisplay>> displays;
                // The lock only tests that the supervisor still exists. It is released before the
                // await, so a slow desktop does not prolong the supervisor's life.
                if (weak.lock()) displays = co_await provider();
                // The read can take long enough for another action to take over, and an outdated
                // list must not reach the machine.
                if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
                auto self = weak.lock();
                if (!self || self->ended_) co_return;
                // Does by hand what listDisplays() does, since calling that would mean holding the
                // supervisor during the read.
                self->displaysAsked_ = true;
                if (displays) self->lastDisplays_ = *displays;
                // A list that cannot be read shows no display to restart on.
                self->feed(Event::displaysListed(displays.value_or(std::vector<CaptureDisplay>{})));
            });
        }
    }
}

asio::awaitable<void> CaptureSupervisor::restartOn(std::uint32_t displayID) {
    // replaceCapturer() looks at ended_ but not at this task's cancellation, so a cancelled
    // restart still runs to its end and the check has to follow it. An abandoned replacement feeds
    // no event either.
    auto outcome = co_await replaceCapturer(displayID);
    // Abandoned for a display switch, which takes over from here.
    if (ended_ || isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (outcome.kind == Replacement::Kind::started) {
        feed(Event::restartSucceeded(*outcome.display));
        // Comes after restartSucceeded because the check acts only when the machine is in Running.
        checkPendingReconfiguration();
    } else if (outcome.kind == Replacement::Kind::failed) {
        feed(Event::restartFailed(outcome.code));
    }
}

// Repeats a display change that arrived during a recovery, since the new capturer may have been
// chosen from the displays as they were before it. Several changes collapse into one event. If the
// machine is not in Running the flag stays set for a later success; otherwise it is cleared before
// feeding, so the event is not repeated.
void CaptureSupervisor::checkPendingReconfiguration() {
    if (!reconfigurationPending_ || !machine_.state().is<CaptureRestartState::Running>()) return;
    reconfigurationPending_ = false;
    feed(Event::displayReconfigured());
}

asio::awaitable<CaptureSupervisor::Replacement> CaptureSupervisor::replaceCapturer(std::uint32_t displayID) {
    // Taken out of capturer_ first: a stop code still arriving from the old stream then fails the
    // identity test in handleStreamStopped() and does not trigger another restart.
    auto old = std::exchange(capturer_, nullptr);
    if (stableTimer_) stableTimer_->cancelNow();
    stableTimer_.reset();
    if (stopWatcher_) stopWatcher_->cancelNow();
    stopWatcher_.reset();
    if (videoSource_) videoSource_->stopFeeder();
    if (audioSource_) audioSource_->stop();
    // The old capturer is stopped completely before the new one is made, so the two do not capture
    // side by side.
    if (old) co_await old->stop();
    if (ended_) co_return Replacement{Replacement::Kind::abandoned, std::nullopt, 0};

    auto capturer = makeCapturer(displayID);
    std::exception_ptr failure;
    try {
        co_await capturer->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        captureLog().error("capture restart on display " + std::to_string(displayID) +
                           " failed: " + describe(failure));
        co_return Replacement{Replacement::Kind::failed, std::nullopt, stopCode(failure)};
    }
    auto captured = capturer->captured();
    // As in start(), a capturer that will not be attached is unknown to stop() and must be stopped
    // here.
    if (ended_ || !captured) {
        co_await capturer->stop();
        co_return Replacement{Replacement::Kind::abandoned, std::nullopt, 0};
    }
    attach(capturer);
    co_return Replacement{Replacement::Kind::started, captured, 0};
}

// Makes a started capturer the current one: feeders, stop watcher and stable timer all move to it.
// Call it on the strand, with the capturer already started.
void CaptureSupervisor::attach(const std::shared_ptr<DisplayCapturer>& capturer) {
    // Counts attached capturers and display changes alike, so a changed number tells a reader that
    // what it learned about the displays may be outdated.
    displayGeneration_ += 1;
    // Set before the watcher and the timer are spawned, because their handlers ignore a capturer
    // that is not the one in capturer_.
    capturer_ = capturer;
    if (videoSource_) videoSource_->start(capturer);
    if (audioSource_) audioSource_->start(capturer);

    std::weak_ptr<CaptureSupervisor> weak = weak_from_this();
    if (stopWatcher_) stopWatcher_->cancelNow();
    // The watcher owns the capturer while it waits for stop codes but locks the supervisor only to
    // deliver one. It ends when no further code comes or the supervisor is gone.
    stopWatcher_ = spawnTask([weak, capturer]() -> asio::awaitable<void> {
        for (;;) {
            auto code = co_await capturer->stopped().next(asio::use_awaitable);
            if (!code) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            self->handleStreamStopped(capturer, *code);
        }
    });
    if (stableTimer_) stableTimer_->cancelNow();
    auto sleeper = sleeper_;
    // The stable period starts again with each attached capturer. A stream that stops after 7 of
    // the 10 seconds has its timer cancelled, and its replacement needs a full 10 seconds of its
    // own.
    stableTimer_ = spawnTask([weak, capturer, sleeper]() -> asio::awaitable<void> {
        try {
            co_await sleeper->sleep(stablePeriod);
        } catch (...) {
            co_return;
        }
        if (isCancelled(co_await asio::this_coro::cancellation_state)) co_return;
        if (auto self = weak.lock()) self->markStable(capturer);
    });
    // Does nothing once a relay is registered, so it can run on each attach; a registration that
    // failed earlier is tried again this way.
    registerReconfiguration();
    if (onReadinessChange_) onReadinessChange_();
}

void CaptureSupervisor::handleStreamStopped(const std::shared_ptr<DisplayCapturer>& capturer, std::int64_t code) {
    // The watcher of a replaced capturer may still deliver a code after its cancellation, and that
    // must not disturb the current stream.
    if (capturer != capturer_) return;
    // A stopped stream must not be reported as stable later. The capturer itself stays in
    // capturer_ until a replacement or stop() stops it.
    if (stableTimer_) stableTimer_->cancelNow();
    stableTimer_.reset();
    captureLog().notice("capture stream on display " + std::to_string(capturer->displayID()) +
                        " stopped with code " + std::to_string(code));
    if (!ended_) feed(Event::streamStopped(code));
}

void CaptureSupervisor::markStable(const std::shared_ptr<DisplayCapturer>& capturer) {
    // For an outdated capturer, stableTimer_ already belongs to its successor and must not be
    // reset here.
    if (capturer != capturer_) return;
    stableTimer_.reset();
    if (!ended_) feed(Event::stable());
}

// MARK: display changes

void CaptureSupervisor::registerReconfiguration() {
    if (reconfiguration_ || ended_ || !registrar_) return;
    auto relay = std::make_shared<ReconfigurationRelay>();
    std::weak_ptr<CaptureSupervisor> weak = weak_from_this();
    auto strand = strand_;
    // Only posts to the strand, so the relay may be called from another thread. The weak pointer
    // keeps a relay held by keepForever() from keeping the supervisor alive too.
    relay->forward = [weak, strand] {
        asio::post(strand, [weak] {
            if (auto self = weak.lock()) self->handleDisplayReconfiguration();
        });
    };
    int status = registrar_->registerRelay(relay);
    // Zero means success. On failure the relay is dropped and capture goes on without display
    // notices until a later attach registers one.
    if (status == 0) {
        reconfiguration_ = std::move(relay);
    } else {
        captureLog().error("CGDisplayRegisterReconfigurationCallback failed: " + std::to_string(status));
    }
}

void CaptureSupervisor::handleDisplayReconfiguration() {
    // Counted even after stop(), ahead of the ended_ check.
    displayGeneration_ += 1;
    if (ended_) return;
    if (onReadinessChange_) onReadinessChange_();
    const auto& state = machine_.state();
    if (state.is<CaptureRestartState::Recovering>() || state.is<CaptureRestartState::Restarting>()) {
        // The event below still goes to the machine at once; the flag makes
        // checkPendingReconfiguration() feed it again after the restart has succeeded.
        reconfigurationPending_ = true;
    }
    feed(Event::displayReconfigured());
}

void CaptureSupervisor::unregisterReconfiguration(std::shared_ptr<ReconfigurationRelay> relay) {
    // registrar_ is not null here, since a relay is stored only after a registrar has accepted it.
    // When removal succeeds, the relay is released once the last reference goes.
    int status = registrar_->unregisterRelay(relay);
    if (status != 0) {
        captureLog().fault("CGDisplayRemoveReconfigurationCallback failed: " + std::to_string(status) +
                           "; keeping its relay");
        keepForever(std::move(relay));
    }
}

asio::awaitable<void> CaptureSupervisor::handleSystemEvent(HostSystemEvent event) {
    return onStrand<void>([event](CaptureSupervisor& self) -> asio::awaitable<void> {
        if (event != HostSystemEvent::didWake && event != HostSystemEvent::screenUnlocked) co_return;
        if (!self.started_ || self.ended_) co_return;
        const auto& state = self.machine_.state();
        // In Running, a wake or unlock is treated as a display change and the machine decides what
        // follows. In Recovering, the zero requery replaces the waiting look and makes now the
        // point from which the next back-off counts. Other states are left to the work already
        // under way.
        if (state.is<CaptureRestartState::Running>()) {
            self.feed(Event::displayReconfigured());
        } else if (state.is<CaptureRestartState::Recovering>()) {
            // The displays are listed at once, cutting the back-off short.
            self.perform({Action::requery(std::chrono::milliseconds(0))});
        }
        co_return;
    });
}

// MARK: settings and readings

asio::awaitable<void> CaptureSupervisor::setQualityPolicy(ScreenVideoQualityPolicy policy) {
    return onStrand<void>([policy](CaptureSupervisor& self) -> asio::awaitable<void> {
        // started_ stays set after stop(), so the policy is refused from the first start onwards,
        // as is one that fails its own validation.
        if (self.started_ || policy.validationProblem()) throw SessionError("video_quality");
        self.qualityPolicy_ = policy;
        co_return;
    });
}

asio::awaitable<void> CaptureSupervisor::setExcludesHostApplication(bool excludes) {
    return onStrand<void>([excludes](CaptureSupervisor& self) -> asio::awaitable<void> {
        // Unlike the quality policy, a late change is ignored without an error.
        if (!self.started_) self.excludeHostApplication_ = excludes;
        co_return;
    });
}

asio::awaitable<std::shared_ptr<ScreenCaptureSession>> CaptureSupervisor::makeDesktopCanvasSession(UUID sessionID) {
    return onStrand<std::shared_ptr<ScreenCaptureSession>>(
        [sessionID](CaptureSupervisor& self) -> asio::awaitable<std::shared_ptr<ScreenCaptureSession>> {
            // An unreadable list is passed on as an empty one.
            auto displays = (co_await self.listDisplays()).value_or(std::vector<CaptureDisplay>{});
            DesktopCanvasCaptureSession::Dependencies d;
            d.registrar = self.registrar_;
            d.streamFactory = DesktopCanvasCaptureSession::capturerFactory(self.executor_, self.platform_);
            d.probe = self.probe_;
            // The lambda owns a copy of the probe, so the canvas session does not depend on this
            // supervisor's lifetime.
            d.screenAvailable = [probe = self.probe_] { return probe.screenAvailable(); };
            d.audioSource = self.platform_.audio ? self.sharedAudioSource_ : nullptr;
            // A new, unstarted canvas each time; the layout's refusal goes to the caller.
            co_return DesktopCanvasCaptureSession::make(self.executor_, sessionID, displays, self.qualityPolicy_,
                                                        self.excludeHostApplication_, std::move(d));
        });
}

asio::awaitable<std::optional<DesktopLayout>> CaptureSupervisor::desktopLayout() { co_return std::nullopt; }

asio::awaitable<std::optional<CurtainCaptureExclusion>> CaptureSupervisor::curtainCaptureExclusion() {
    co_return std::nullopt;
}

// Asked of this desktop's probe: on Wayland the X11 display's power state means nothing.
bool CaptureSupervisor::isScreenAvailable() const { return probe_.screenAvailable(); }

asio::awaitable<std::optional<std::int64_t>> CaptureSupervisor::stoppedCaptureCount() {
    return onStrand<std::optional<std::int64_t>>(
        [](CaptureSupervisor& self) -> asio::awaitable<std::optional<std::int64_t>> {
            // With a capturer, this is its live count. While a started session is between
            // capturers the number is unknown, hence nullopt. Otherwise it is the stored value: 0
            // before any capture, or the count taken in stop().
            if (self.capturer_) co_return self.capturer_->openStreamCount();
            if (self.started_ && !self.ended_) co_return std::nullopt;
            co_return self.stoppedCaptureCount_;
        });
}

asio::awaitable<CaptureSize> CaptureSupervisor::outputSize() {
    return onStrand<CaptureSize>([](CaptureSupervisor& self) -> asio::awaitable<CaptureSize> {
        co_return self.capturer_ ? self.capturer_->outputSize() : CaptureSize{};
    });
}

asio::awaitable<DesktopRect> CaptureSupervisor::captureBounds() {
    return onStrand<DesktopRect>([](CaptureSupervisor& self) -> asio::awaitable<DesktopRect> {
        // Without a capturer, the bounds of the display that would be chosen as fallback are
        // returned, or an empty rectangle if there is none. activeCaptureBounds() gives no such
        // substitute.
        if (self.capturer_) co_return self.capturer_->displayBounds();
        auto displays = co_await self.knownDisplays();
        auto main = CaptureRestartMachine::fallbackDisplay(displays);
        co_return main ? main->bounds : DesktopRect{};
    });
}

asio::awaitable<std::optional<DesktopRect>> CaptureSupervisor::activeCaptureBounds() {
    return onStrand<std::optional<DesktopRect>>(
        [](CaptureSupervisor& self) -> asio::awaitable<std::optional<DesktopRect>> {
            const auto& state = self.machine_.state();
            // capturer_ can still hold a stopped stream during a recovery, so the machine's state
            // has to agree before its bounds are reported.
            bool capturing = state.is<CaptureRestartState::Running>() || state.is<CaptureRestartState::Checking>();
            if (capturing && self.capturer_) co_return self.capturer_->displayBounds();
            co_return std::nullopt;
        });
}

// Returns a copy taken on the strand; later events do not change it.
asio::awaitable<CaptureRestartMachine> CaptureSupervisor::restartMachine() {
    return onStrand<CaptureRestartMachine>(
        [](CaptureSupervisor& self) -> asio::awaitable<CaptureRestartMachine> { co_return self.machine_; });
}

asio::awaitable<std::uint64_t> CaptureSupervisor::displayGeneration() {
    return onStrand<std::uint64_t>(
        [](CaptureSupervisor& self) -> asio::awaitable<std::uint64_t> { co_return self.displayGeneration_; });
}

}  // namespace velto::host
