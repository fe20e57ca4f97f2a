// Streaming start, the desktop layout, display readiness and display switching.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

namespace asio = boost::asio;

// Each co_await lets other work run, so the start sequence asks this again after suspending
// instead of trusting an earlier answer.
HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::streamingGuard() {
    co_return !finished_ && !(co_await isTaskCancelled()) && !inbox_->isEmergencyStopped();
}

HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::fullStreamingGuard() {
    co_return (co_await streamingGuard()) && isConnected();
}

// Takes the shared resources one by one and throws a SessionError at the first failure. Nothing is
// undone here: the slot, the sleep token and the capture are kept in places where teardown finds
// and returns them.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::startStreaming(AuthorizationTier tier) {
    if (!co_await fullStreamingGuard()) throw SessionError("cancelled");
    pairingSlots_->release(sessionID_);
    // This claim decides who streams. The check in checkTransportUp only looked, and another
    // session may have claimed the slot since.
    if (!controllingSlot_->claim(sessionID_)) {
        log_.notice("rejecting second concurrent streaming session: host busy");
        throw SessionError("host_busy");
    }
    if (!co_await fullStreamingGuard()) throw SessionError("cancelled");
    sleepToken_ = sleepGuard_->acquire();
    auto capture = co_await startCapture();
    try {
        co_await peer_->startAudio();
    } catch (const std::exception&) {
        throw SessionError("webrtc");
    }
    // The injector has to exist before the layout is sent, because setInputLayout drops the layout
    // when there is none.
    co_await startInput(tier, capture);
    co_await sendDesktopLayout(capture);
    startVideoPathMonitor(capture);
    log_.notice("session " + sessionID_.uuidString() + " streaming at tier " + std::string(toString(tier)));
    co_await sendDisplayReadiness();
    supportDiagnostics_.record(SupportEvent::connectionReady());
    startSupportMetrics();
    // Comes last, so a start that throws at any step above leaves the channel unmarked.
    channel_->markEstablished();
}

void HostSessionCoordinator::startVideoPathMonitor(std::shared_ptr<ScreenCaptureSession> capture) {
    // A monitor already there is dropped.
    auto peer = peer_;
    // The sources hold their own copies of the peer and the capture, so sampling does not depend
    // on capture_, which teardown moves away.
    VideoPathMonitor::Sources sources{
        [peer]() { return peer->sampleVideoPath(); },
        [capture]() -> Awaitable<VideoPathMonitor::OutputSize> {
            auto size = co_await capture->outputSize();
            co_return VideoPathMonitor::OutputSize{size.width, size.height};
        }};
    VideoPathMonitor::Options options;
    options.interval = videoPathInterval;
    options.sizePolicy = VideoPathSizePolicy::uniformDownscale;
    // Points into this coordinator, so the monitor must not sleep on it after the coordinator is
    // gone.
    options.sleeper = &sleeper_;
    monitor_ = std::make_unique<VideoPathMonitor>(sessionID_, std::move(sources), *diagnostics_, mainExecutor_,
                                                  strand_, std::move(options));
}

HostSessionCoordinator::Awaitable<std::shared_ptr<ScreenCaptureSession>> HostSessionCoordinator::startCapture() {
    // Only version 1 selects the canvas, and sendDesktopLayout tests for the same value. The two
    // have to agree, or a canvas would be captured without its layout being sent.
    bool canvas = sessionCapabilities_.desktopCanvasVersion == 1;
    auto policy = videoQualityPolicy(qualityMode_, isCloudQualityRoute_, canvas,
                                     sessionCapabilities_.highResolutionCanvas);
    co_await peer_->configureVideoQuality(policy);
    if (!co_await streamingGuard()) throw SessionError("cancelled");
    auto session = captureFactory_();
    co_await session->setQualityPolicy(policy);
    if (!co_await streamingGuard()) throw SessionError("cancelled");
    if (sessionCapabilities_.privacyCurtain) co_await session->setExcludesHostApplication(true);
    if (canvas) {
        auto canvasSession = co_await session->makeDesktopCanvasSession(sessionID_);
        if (!canvasSession) throw SessionError("desktop_unsupported");
        // The canvas session is not in capture_ yet, so teardown could not reach it; it has to be
        // stopped here before throwing.
        if (!co_await streamingGuard()) {
            co_await canvasSession->stop();
            throw SessionError("cancelled");
        }
        // The single-display session was never started; it is dropped as it is.
        session = std::move(canvasSession);
    }
    // Stored before the start, so that teardown stops the session even if a later step throws.
    capture_ = session;
    auto source = co_await peer_->makeVideoSource();
    if (!co_await streamingGuard()) throw SessionError("cancelled");
    // Both handlers hold weak references. The coordinator owns the capture, and a strong reference
    // back would keep the two alive together.
    std::weak_ptr<SessionInbox> inbox = inbox_;
    ScreenCaptureSession::GiveUpHandler onGiveUp = [inbox](std::string reason) {
        if (auto strong = inbox.lock()) strong->post(SessionInput::CaptureGaveUp{std::move(reason)});
    };
    std::weak_ptr<HostSessionCoordinator> weakSelf = weak_from_this();
    session->setReadinessChangeHandler([weakSelf] {
        if (auto self = weakSelf.lock()) self->captureReadinessChanged();
    });
    try {
        // A SessionError keeps its own reason; any other exception is reported as "capture".
        co_await session->start(source, std::move(onGiveUp));
    } catch (const SessionError&) {
        throw;
    } catch (const std::exception&) {
        throw SessionError("capture");
    }
    if (!co_await fullStreamingGuard()) throw SessionError("cancelled");
    co_return session;
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendDesktopLayout(
    std::shared_ptr<ScreenCaptureSession> capture) {
    if (sessionCapabilities_.desktopCanvasVersion != 1) co_return;
    auto layout = co_await capture->desktopLayout();
    if (!layout) throw SessionError("desktop_geometry");
    // The capture is checked as well, since it may have become invalid while the layout was being
    // fetched.
    if (layout->sessionID != sessionID_ || !layout->isAllowed(sessionCapabilities_) || !capture->isValid()) {
        throw SessionError("desktop_geometry");
    }
    // Stored before it is sent, because the client's acceptance is compared with it. Both input
    // flags are reset, so a new layout needs a new acceptance before input is ready.
    desktopLayout_ = *layout;
    co_await setInputLayout(*layout);
    desktopInputReady_ = false;
    desktopInputHeld_ = false;
    {
        ControlMessage message = ControlMessage::DesktopLayout{*layout};
        co_await sendControl(message);
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendDisplayReadiness() {
    if (!capture_) co_return;
    auto capture = capture_;
    auto snapshot = co_await capture->displayReadiness();
    co_await sendReadinessSnapshot(std::move(snapshot));
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendReadinessSnapshot(HostReadinessSnapshot snapshot) {
    auto diagnostics = diagnostics_;
    auto id = sessionID_;
    std::function<void()> step = [diagnostics, snapshot, id] { diagnostics->setReadiness(snapshot, id); };
    co_await onMainThread(std::move(step));
    try {
        {
            ControlMessage message = ControlMessage::DisplayReadiness{snapshot.readiness};
            co_await sendControl(message);
        }
        // Updated only after a successful send. After a failure the old value stays, so a later
        // check still sees a difference and sends again.
        lastSentReadiness_ = snapshot.readiness;
    } catch (const SessionError& error) {
        log_.notice(std::string("display readiness not sent: ") + error.what());
    }
    co_await releaseHeldDesktopInput();
}

// Moves the notification onto the strand and merges bursts: three changes during one check set the
// same flag three times and cause one further check, not three.
void HostSessionCoordinator::captureReadinessChanged() {
    asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        self->readinessRecheckWanted_ = true;
        // A check under way looks once more when it is done.
        if (self->readinessRecheckRunning_) return;
        self->readinessRecheckRunning_ = true;
        self->readinessRecheck_ = self->spawnCancellable([weak]() -> Awaitable<void> {
            for (;;) {
                // The strong reference is taken anew on each pass, so the loop holds the
                // coordinator only while a check is under way.
                auto coordinator = weak.lock();
                if (!coordinator) co_return;
                // There is no suspension between finding no request and clearing the running flag,
                // so the loop does not end with a request left behind.
                if (!coordinator->readinessRecheckWanted_ || coordinator->finished_) {
                    coordinator->readinessRecheckRunning_ = false;
                    co_return;
                }
                // Cleared before the check, so a change that comes in while it runs sets the flag
                // again. Clearing it afterwards would lose that change.
                coordinator->readinessRecheckWanted_ = false;
                co_await coordinator->sendDisplayReadinessIfChanged();
            }
        });
    });
}

// Only once streaming start has told the client its first readiness (a canvas client gets its
// layout first), and only when the readiness differs from what it was told last.
// A display switch sends the readiness it ends with itself: a change seen while one runs (its
// own new capturer among them) is left to it, so the client hears that readiness once.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendDisplayReadinessIfChanged() {
    if (!capture_ || !lastSentReadiness_ || !isConnected() || displaySwitchesRunning_ > 0) co_return;
    auto capture = capture_;
    // The running count alone would miss a switch that both began and ended during the co_await.
    // If the number begun was 2 and is 3 afterwards, this snapshot is dropped even though the
    // running count is back at 0.
    auto switches = displaySwitchesBegun_;
    auto snapshot = co_await capture->displayReadiness();
    if (finished_ || capture != capture_ || displaySwitchesBegun_ != switches) co_return;
    if (snapshot.readiness == *lastSentReadiness_) co_return;
    log_.notice("display readiness changed by capture: " + snapshot.description());
    co_await sendReadinessSnapshot(std::move(snapshot));
}

// Every path past the first check ends by sending the readiness, so the client gets an answer to a
// refused or failed switch too.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::switchDisplay(std::uint32_t displayID) {
    if (!capture_) co_return;
    auto capture = capture_;
    if (!sessionCapabilities_.displaySwitching) {
        log_.notice("ignoring display switch to " + std::to_string(displayID) + ": not negotiated");
        co_await sendDisplayReadiness();
        co_return;
    }
    displaySwitchesRunning_ += 1;
    displaySwitchesBegun_ += 1;
    // Lowers the count on every way out, including an exception. It lives until the function ends,
    // so the final readiness report still counts as part of the switch.
    struct SwitchEnds {
        int& running;
        ~SwitchEnds() { running -= 1; }
    } switchEnds{displaySwitchesRunning_};
    auto outcome = co_await capture->switchDisplay(displayID);
    // In both cases the capture is on the requested display, so the injector takes its bounds from
    // there. Other outcomes leave the bounds as they were.
    if (outcome.get<DisplaySwitchOutcome::Switched>() || outcome.get<DisplaySwitchOutcome::AlreadyActive>()) {
        co_await refreshInputBounds(capture);
    } else if (outcome.get<DisplaySwitchOutcome::Unavailable>()) {
        log_.notice("display switch refused: display " + std::to_string(displayID) + " is not available");
    } else if (auto failed = outcome.get<DisplaySwitchOutcome::Failed>()) {
        log_.error("display switch to " + std::to_string(displayID) + " failed: " + failed->message);
    } else {
        log_.notice("display switch refused: capture is not running");
    }
    co_await sendDisplayReadiness();
}

}  // namespace velto::host
