// The privacy curtain of a session: the client's requests to raise and lower it, raising it
// safely on the main thread, the liveness task that keeps it only while the client is active
// and everything it depends on holds, and every way down with its consequence.
#include "VeltoHost/Session/HostSessionCoordinator.h"

#include <set>

#include <boost/asio/this_coro.hpp>

#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// What the session ends with when the curtain comes down for this reason on its own.
std::string endReason(PrivacyCurtainController::StopReason reason) {
    using R = PrivacyCurtainController::StopReason;
    // revokeCurtainInput calls this for the six reasons that post CurtainEnded. Four have words of
    // their own here; the other two, expired and invalidated, fall through to "curtain_lost".
    switch (reason) {
    case R::permissionLost: return "permission";
    case R::topologyChanged: return "desktop_changed";
    case R::captureFailed: return "capture";
    case R::systemSleepOrLock: return "locked";
    default: return "curtain_lost";
    }
}

}  // namespace

// The liveness task compares this time with clientSilenceLimit and stops renewing the lease once
// the client has been silent for longer, so client activity that should hold the curtain up has to
// come through here.
void HostSessionCoordinator::noteClientActivity() { curtainRuntime_.lastClientActivity = curtainEnvironment_.now(); }

// The enabling and disabling requests each answer with a curtain state. The exception is a request
// outside a connected session, which ends the session as a protocol error.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handlePrivacyCurtainRequest(bool enabled) {
    if (!isConnected()) {
        std::string reason = "protocol";
        co_await endWith(std::move(reason));
        co_return;
    }
    // A second request to raise does not build another curtain; it reports how the present one
    // stands. A controller that exists but has not reached Active is answered with refused.
    if (enabled && privacyCurtain_) {
        bool active = false;
        auto controller = privacyCurtain_;
        // The controller is read on the main thread, where it is also driven. Writing to a local
        // by reference works because this coroutine stays suspended until the step has run.
        std::function<void()> step = [controller, &active] {
            active = controller->state().get<PrivacyCurtainController::State::Active>() != nullptr;
        };
        co_await onMainThread(std::move(step));
        co_await sendCurtainState(active ? PrivacyCurtainState::active : PrivacyCurtainState::refused);
    } else if (enabled) {
        bool raised = false;
        if (!curtainEnvironment_.isEnabled()) {
            refuseCurtain("the privacy curtain is switched off in the setup window");
        } else if (!sessionCapabilities_.privacyCurtain) {
            refuseCurtain(hello_ && hello_->capabilities.privacyCurtain
                              ? "the privacy curtain was switched off when this device connected; it can be used "
                                "from its next connection"
                              : "this device did not ask for the curtain when it connected");
        } else {
            raised = co_await startCurtain(curtainEnvironment_);
        }
        co_await sendCurtainState(raised ? PrivacyCurtainState::active : PrivacyCurtainState::refused);
    } else if (privacyCurtain_) {
        // stopCurtain sends the off state itself for this reason, so nothing is sent here.
        co_await stopCurtain(CurtainStopReason::requested);
    } else {
        co_await sendCurtainState(PrivacyCurtainState::off);
    }
}

// A SessionError from the send is logged and swallowed, so the callers carry on: stopping a
// curtain or ending the session does not depend on the client hearing about it. Other exceptions
// still pass through.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendCurtainState(PrivacyCurtainState state) {
    try {
        ControlMessage message = ControlMessage::PrivacyCurtainState{state};
        co_await sendControl(message);
    } catch (const SessionError& error) {
        log_.notice(std::string("curtain state not sent: ") + error.what());
    }
}

bool HostSessionCoordinator::curtainAvailable(const PrivacyCurtainEnvironment& environment) const {
    return !curtainUnavailable(environment);
}

// Returns nullopt when a curtain may go up, otherwise the cause for the log. An empty string is
// still a refusal, but one refuseCurtain keeps quiet about, used when the session is over, stopped
// or not connected. Callers must therefore test the optional, not the text.
std::optional<std::string> HostSessionCoordinator::curtainUnavailable(const PrivacyCurtainEnvironment& environment) const {
    if (finished_ || inbox_->isEmergencyStopped()) return std::string();
    // This also settles two raises that overlap. If both passed the first check, the one that
    // stores its controller first wins, and the other meets this line at its next check.
    if (privacyCurtain_) return "the device asked again while its curtain was being put up";
    auto connected = machine_.state().get<HostSessionState::Connected>();
    if (!connected) return std::string();
    if (connected->tier != AuthorizationTier::full && connected->tier != AuthorizationTier::desktopOnly) {
        return "this device may only view this computer";
    }
    if (!desktopInputReady_) {
        return desktopInputHeld_ ? "keyboard and pointer control waits for the screen to be unlocked"
                                 : "asked before this device could control the keyboard and pointer";
    }
    if (!environment.permissionsGranted()) {
        return "this computer does not allow screen capture or keyboard and pointer control";
    }
    return std::nullopt;
}

// Logs a given cause once for this coordinator, however often the client repeats the request. The
// false it returns is the result of the failed raise, so callers can return the call directly.
bool HostSessionCoordinator::refuseCurtain(const std::string& cause) {
    if (!cause.empty() && curtainRefusalsSaid_.insert(cause).second) log_.notice("curtain refused: " + cause);
    return false;
}

// Raises the curtain in stages with a wait between them, and asks curtainUnavailable again after
// each wait that comes before the controller is stored, because the session can change while this
// coroutine is suspended. Returns true only once activate has succeeded.
HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::startCurtain(const PrivacyCurtainEnvironment& environment) {
    if (auto cause = curtainUnavailable(environment)) co_return refuseCurtain(*cause);
    if (!environment.makeBackend) co_return refuseCurtain("this desktop cannot be curtained");
    if (!capture_ || !injector_ || !desktopLayout_) {
        co_return refuseCurtain("asked before the picture of the desktop started");
    }
    // Local copies keep the capture, the injector and the layout the same through all the waits
    // below, even if the members are replaced or reset meanwhile.
    auto capture = capture_;
    auto injector = injector_;
    auto layout = *desktopLayout_;
    // Capture must hide the curtain from the client on exactly the displays of the layout.
    auto exclusion = co_await capture->curtainCaptureExclusion();
    std::set<std::uint32_t> layoutDisplays;
    for (const auto& display : layout.displays) layoutDisplays.insert(display.displayID);
    if (!exclusion) {
        co_return refuseCurtain(
            "asked before capture delivered its first picture with the host's own windows left out; the device "
            "can ask again once the picture shows");
    }
    // The sets must be equal, not merely overlap. With displays 1 and 2 in the layout, an
    // exclusion covering only 1 is refused, since the curtain on 2 could show in the client's
    // picture; so is one covering 1, 2 and 3, since the client's layout is then out of date.
    if (exclusion->sessionID != sessionID_ || exclusion->displayIDs != layoutDisplays) {
        co_return refuseCurtain("the displays changed after the device got their layout");
    }
    if (auto cause = curtainUnavailable(environment)) co_return refuseCurtain(*cause);
    if (!capture->isValid()) co_return refuseCurtain("capture has stopped");
    // The same number goes to prepare, acknowledgeExclusion and activate, and later to renewLease,
    // so that all four name this raise and not an earlier one.
    auto generation = ++curtainRuntime_.generation;
    // The silence is counted from the raise. Otherwise a client whose last activity was long ago
    // could miss the first lease renewal.
    curtainRuntime_.lastClientActivity = environment.now();

    std::shared_ptr<PrivacyCurtainController> controller;
    auto inbox = inbox_;
    auto consent = clipboardConsent_;
    // The controller is made on the main thread. Capturing locals by reference relies on the await
    // below, which keeps them alive until the step has finished.
    std::function<void()> make = [&] {
        controller = PrivacyCurtainController::make({
            .backend = environment.makeBackend(),
            .now = environment.now,
            .revokeInput = [capture, injector, inbox, consent](CurtainStopReason reason) {
                revokeCurtainInput(reason, capture, injector, inbox, consent);
            },
            .enabled = environment.isEnabled(),
            .lease = environment.lease,
            .hardLimit = environment.hardLimit,
            .scheduleExpiry = environment.scheduleExpiry,
            .mainExecutor = mainExecutor_,
            .sleeper = &sleeper_,
        });
    };
    co_await onMainThread(std::move(make));
    // The session may have changed while the main thread worked; the idle controller just goes.
    if (auto cause = curtainUnavailable(environment)) co_return refuseCurtain(*cause);
    // Stored before the curtain is up, so from here on a further request finds it and a stop can
    // reach it while the main thread is still raising it.
    privacyCurtain_ = controller;

    bool activated = false;
    // Why the curtain did not go up, in the backend's own words where it gave them.
    std::string failure;
    const auto& displays = exclusion->displayIDs;
    std::function<void()> raise = [&] {
        // Leaves the failure text empty, so the refusal that follows is not logged. An emergency
        // stop needs no explanation of its own.
        if (inbox->isEmergencyStopped()) return;
        if (!capture->isValid()) {
            failure = "capture has stopped";
            return;
        }
        try {
            // The order matters: the displays are prepared and their exclusion from capture
            // acknowledged before activate may cover them.
            controller->prepare(generation, displays);
            controller->acknowledgeExclusion(generation, displays);
        } catch (const std::exception& error) {
            failure = error.what();
            return;
        }
        // Bringing the curtain up and invalidating the capture exclude each other.
        bool ran = capture->performIfValid([&] {
            // Asked again because an emergency stop may have come in since the check at the top of
            // this step.
            if (inbox->isEmergencyStopped()) return;
            try {
                controller->activate(generation);
                activated = true;
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        // The callback did not run at all, so neither activate nor its catch could leave a reason.
        if (!ran) failure = "capture has stopped";
    };
    co_await onMainThread(std::move(raise));
    if (activated) {
        startCurtainLiveness();
        co_return true;
    }
    // Even a controller that never became active is stopped, so that whatever prepare set up is
    // given back. With preparationFailed as the reason, revokeCurtainInput releases held input and
    // leaves the session running.
    std::function<void()> giveUp = [controller] { controller->stop(CurtainStopReason::preparationFailed); };
    co_await onMainThread(std::move(giveUp));
    // Another way down may have cleared the member, and a new raise filled it, during the wait.
    // The comparison drops this call's own controller and no other.
    if (privacyCurtain_ == controller) privacyCurtain_.reset();
    co_return refuseCurtain(failure);
}

void HostSessionCoordinator::revokeCurtainInput(CurtainStopReason reason, const std::shared_ptr<ScreenCaptureSession>& capture,
                                                const std::shared_ptr<InputInjector>& injector,
                                                const std::shared_ptr<SessionInbox>& inbox,
                                                const std::shared_ptr<HostClipboardConsent>& consent) {
    using R = CurtainStopReason;
    // Sorts the reasons by what they cost. It works from its parameters alone, because the
    // controller's callback holds these objects and not the coordinator.
    switch (reason) {
    case R::replaced:
    case R::preparationFailed:
    // The session goes on after these three, so capture and the clipboard consent stay as they are
    // and only held keys and buttons are let go.
    case R::requested: injector->releaseAll(); return;
    case R::emergency:
        capture->invalidate([&] {
            // Consent first, then the inbox: the same order as every emergency stop.
            consent->setEnabled(false, [&] { inbox->requestEmergencyStop(); });
            injector->releaseAll();
        });
        return;
    case R::sessionEnded:
        // The session is ending already, so no CurtainEnded is posted to end it a second time.
        capture->invalidate([&] {
            consent->setEnabled(false);
            injector->releaseAll();
        });
        return;
    case R::expired:
    case R::invalidated:
    case R::permissionLost:
    case R::topologyChanged:
    case R::captureFailed:
    case R::systemSleepOrLock:
        // The curtain was lost while the session still ran. Capture is invalidated before the
        // client could see or control an uncovered desktop, and CurtainEnded carries the reason to
        // the session. For topologyChanged, for example, that is "desktop_changed".
        capture->invalidate([&] {
            consent->setEnabled(false);
            injector->releaseAll();
            inbox->post(SessionInput::CurtainEnded{endReason(reason)});
        });
        return;
    }
}

// Harmless to call with no task running, so each way down can begin with it.
void HostSessionCoordinator::cancelCurtainLiveness() {
    if (!curtainRuntime_.liveness) return;
    curtainRuntime_.liveness->cancel();
    curtainRuntime_.liveness.reset();
}

void HostSessionCoordinator::startCurtainLiveness() {
    cancelCurtainLiveness();
    // The task holds the session weakly and locks it for one round at a time, so a sleeping check
    // does not keep a finished session alive.
    std::weak_ptr<HostSessionCoordinator> weak = shared_from_this();
    auto& sleeper = sleeper_;
    auto interval = curtainEnvironment_.livenessInterval;
    curtainRuntime_.liveness = spawnCancellable([weak, &sleeper, interval]() -> Awaitable<void> {
        // A check that finds a reason stops the curtain, which cancels this very task: that stop
        // must still run to its end, so a cancelled wait does not throw here; the loop asks.
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
            if (co_await isCancelled()) co_return;
            try {
                co_await sleeper.sleep(interval);
            } catch (const std::exception&) {
                co_return;
            }
            if (co_await isCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            if (!self->privacyCurtain_) continue;
            // After stopCurtain this task is itself cancelled, and the check at the top of the
            // loop then ends it.
            if (auto reason = co_await self->checkCurtainLiveness()) {
                co_await self->stopCurtain(*reason);
                continue;
            }
            // Read again because checkCurtainLiveness may have waited, and the curtain may have
            // come down in that time.
            auto controller = self->privacyCurtain_;
            if (!controller) continue;
            const auto& environment = self->curtainEnvironment_;
            auto silenceLimit = environment.clientSilenceLimit;
            auto generation = self->curtainRuntime_.generation;
            auto now = environment.now();
            auto lastActivity = self->curtainRuntime_.lastClientActivity;
            // Everything the step needs is copied in, so the main thread touches no member of the
            // coordinator.
            std::function<void()> check = [controller, silenceLimit, generation, now, lastActivity] {
                // Another program may have put the screens back on behind the curtain's back.
                controller->verifyBackend();
                // Expiry comes before the renewal, so a renewal in this round cannot hide a lease
                // that has already run out.
                controller->expireIfNeeded();
                // With a limit of 10 seconds, say, activity 10 seconds ago still renews the lease
                // and activity 11 seconds ago does not. Silence does not stop the curtain at this
                // line; it lets the lease run down.
                if (silenceLimit >= now - lastActivity) controller->renewLease(generation);
            };
            co_await self->onMainThread(std::move(check));
        }
    });
}

HostSessionCoordinator::Awaitable<std::optional<HostSessionCoordinator::CurtainStopReason>>
HostSessionCoordinator::checkCurtainLiveness() {
    using R = CurtainStopReason;
    // The first match decides, and with it the consequence in revokeCurtainInput. If the setting
    // is off and capture is invalid too, the result is emergency, not topologyChanged.
    if (finished_ || inbox_->isEmergencyStopped() || !isConnected() || !transportUp_) co_return R::sessionEnded;
    if (!curtainEnvironment_.isEnabled()) co_return R::emergency;
    if (!curtainEnvironment_.permissionsGranted()) co_return R::permissionLost;
    if (!capture_ || !capture_->isValid()) co_return R::topologyChanged;
    auto capture = capture_;
    if (!co_await capture->curtainCaptureExclusion()) co_return R::captureFailed;
    co_return std::nullopt;
}

// The liveness task goes first so that no further check starts on a curtain being stopped. The
// client is told off only after the main thread has finished the stop, and only when the stop was
// requested.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::stopCurtain(CurtainStopReason reason) {
    cancelCurtainLiveness();
    if (!privacyCurtain_) co_return;
    auto controller = privacyCurtain_;
    std::function<void()> stop = [controller, reason] { controller->stop(reason); };
    co_await onMainThread(std::move(stop));
    if (privacyCurtain_ == controller) privacyCurtain_.reset();
    if (reason == CurtainStopReason::requested) co_await sendCurtainState(PrivacyCurtainState::off);
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleCurtainEnded(std::string reason) {
    cancelCurtainLiveness();
    // The controller stopped itself already.
    privacyCurtain_.reset();
    // The curtain's own state is cleared even in a finished session; only the message and the
    // ending are skipped. Otherwise the client is told first, because endWith closes the session.
    if (finished_) co_return;
    co_await sendCurtainState(PrivacyCurtainState::ended);
    co_await endWith(std::move(reason));
}

// May be called from outside the strand: callOn moves the work there, and the shared pointer keeps
// the session alive until it is done. The emergency reason matches what the liveness check gives
// for the same setting, so it makes no difference which of the two notices first.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::stopCurtainIfDisabled() {
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<void> {
        if (!self->privacyCurtain_ || self->curtainEnvironment_.isEnabled()) co_return;
        self->cancelCurtainLiveness();
        auto controller = self->privacyCurtain_;
        std::function<void()> stop = [controller] { controller->stop(CurtainStopReason::emergency); };
        co_await self->onMainThread(std::move(stop));
        if (self->privacyCurtain_ == controller) self->privacyCurtain_.reset();
    });
}

}  // namespace velto::host
