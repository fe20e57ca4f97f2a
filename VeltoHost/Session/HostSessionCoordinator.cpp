// The coordinator's core: construction, the run loop, the readers that feed the inbox, the
// dispatch of each input, the host user's decision, machine events, system events and the
// emergency stop; and the session's entry with its support records.
#include "VeltoHost/Session/HostSessionCoordinator.h"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Session/PairingByeReason.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoHost/Session/SessionEndReason.h"
#include "VeltoTransport/Peer/WebRTCPeerError.h"

namespace velto::host {

namespace asio = boost::asio;

// The session lives in a shared_ptr from the start, because its tasks call shared_from_this() and
// weak_from_this().
std::shared_ptr<HostSessionCoordinator> HostSessionCoordinator::make(Configuration configuration) {
    return std::shared_ptr<HostSessionCoordinator>(new HostSessionCoordinator(std::move(configuration)));
}

// Members are initialised in the order the class declares them, not in the order written here.
// provenDevice_ reads c.hello, so it must be declared before firstHello_, which moves it away;
// helloAcknowledged_ looks at the member readAfterHello_ and must be declared after it. The
// standing starts as proven for a proven pairing, else as open if the session gives way, else as
// kept.
HostSessionCoordinator::HostSessionCoordinator(Configuration c)
    : sessionID_(c.sessionID),
      channel_(std::move(c.channel)),
      expectedPeerID_(std::move(c.expectedPeerID)),
      signer_(std::move(c.signer)),
      hostName_(std::move(c.hostName)),
      pairStore_(std::move(c.pairStore)),
      captureFactory_(std::move(c.captureFactory)),
      sleepGuard_(std::move(c.sleepGuard)),
      diagnostics_(std::move(c.diagnostics)),
      eventPoster_(std::move(c.eventPoster)),
      prompt_(std::move(c.prompt)),
      peer_(std::move(c.peer)),
      approvalTimeout_(c.approvalTimeout),
      preAuthDeadline_(c.preAuthDeadline),
      helloDeadline_(c.helloDeadline),
      pairedOnly_(c.pairedOnly),
      standing_(c.proven ? Standing::proven : c.givesWay ? Standing::open : Standing::kept),
      provenDevice_(c.proven && c.hello ? std::optional<DeviceID>(c.hello->deviceID) : std::nullopt),
      provenUpDeadline_(c.provenUpDeadline),
      placeYieldable_(std::move(c.placeYieldable)),
      spentOffers_(std::move(c.spentOffers)),
      firstHello_(std::move(c.hello)),
      readAfterHello_(std::move(c.readAfterHello)),
      helloAcknowledged_(!readAfterHello_.empty()),
      pairingSlots_(std::move(c.pairingSlots)),
      preAuthSources_(std::move(c.preAuthSources)),
      pairingThrottle_(std::move(c.pairingThrottle)),
      controllingSlot_(std::move(c.controllingSlot)),
      hostNonce_(std::move(c.hostNonce)),
      inbox_(c.inbox ? std::move(c.inbox) : std::make_shared<SessionInbox>()),
      curtainEnvironment_(std::move(c.curtainEnvironment)),
      qualityMode_(c.qualityMode),
      isCloudQualityRoute_(c.isCloudQualityRoute),
      strand_(asio::make_strand(c.executor)),
      mainExecutor_(std::move(c.mainExecutor)),
      sleeper_(*c.sleeper),
      supportDiagnostics_(*c.supportDiagnostics),
      log_(logsubsystem::host, "session"),
      clipboard_(makeClipboardExchange(std::move(c.clipboardBackend))),
      fileWorker_(c.fileWorker ? std::move(c.fileWorker) : FileTransferWorker::make(c.executor, c.executor)),
      fileAuthorizationFactory_(c.fileAuthorizationFactory
                                    ? std::move(c.fileAuthorizationFactory)
                                    : [] { return std::make_shared<HostFileAuthorization>(); }),
      fileViewer_(std::move(c.fileViewer)) {}

// Every hop of the session onto another executor, its own strand included, goes through
// callOn: the session's tasks are cancelled while they wait on other executors.
HostSessionCoordinator::Awaitable<HostSessionCoordinator::Snapshot> HostSessionCoordinator::snapshot() {
    // Reads the machine and finished_ on the strand, where the run loop changes them, so a caller
    // on another thread needs no lock.
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<Snapshot> {
        co_return Snapshot{self->machine_.state(), self->finished_, self->inbox_->isEmergencyStopped(),
                           self->sessionCapabilities_};
    });
}

// Not a coroutine itself: the step moves straight into the task that runs it.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::onMainThread(std::function<void()> step) {
    return callOn(mainExecutor_, [step = std::move(step)]() -> Awaitable<void> {
        step();
        co_return;
    });
}

HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::isCancelled() {
    // A coroutine shares this state with the one that awaits it, so the answer is about the
    // calling task.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

HostSessionCoordinator::Awaitable<bool> HostSessionCoordinator::isTaskCancelled() { return isCancelled(); }

// Session entry.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::start() {
    return callOn(
        strand_,
        [self = shared_from_this()]() -> Awaitable<void> {
            // A cancelled session still ends, says bye and tears down: later waits must run.
            co_await asio::this_coro::throw_if_cancelled(false);
            // The order is fixed: run() returns once the session has ended, teardown() follows
            // even after a cancel, and the source is released last. apply() already releases it on
            // connecting; this call covers a session that never got that far.
            self->supportDiagnostics_.record(SupportEvent::connectionStarted());
            co_await self->run();
            co_await self->teardown();
            if (self->preAuthSources_) self->preAuthSources_->release(self->sessionID_);
        },
        CallCancellation::forwarded);
}

// Takes the inbox's inputs one at a time, each handled to its end before the next is read. The
// loop ends on a cancel, at the end of the stream, on an emergency stop or once finished_ is set.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::run() {
    startReaders();
    for (;;) {
        if (co_await isTaskCancelled()) break;
        auto input = co_await inbox_->stream().next(asio::use_awaitable);
        if (!input) break;
        inbox_->markTaken(*input);
        // The flag is looked at before the input, so a stop overtakes everything queued ahead of
        // it, and the input just taken is dropped.
        if (inbox_->isEmergencyStopped()) {
            co_await handleEmergencyStopInput();
            break;
        }
        co_await handle(std::move(*input));
        if (finished_) break;
    }
    bool cancelled = co_await isTaskCancelled();
    // The loop was left without an end of its own, so one is applied here. A stop goes first;
    // otherwise a cancelled task gives "cancelled", and a stream that just ended gives "overflow".
    if (!finished_) {
        if (inbox_->isEmergencyStopped()) {
            co_await handleEmergencyStopInput();
        } else {
            {
                HostSessionEvent event = HostSessionEvent::TransportError{cancelled ? "cancelled" : "overflow"};
                co_await apply(std::move(event));
            }
        }
    }
    // Lingers only after a bye in an ordinary end; a cancelled, overflowed or stopped session goes
    // straight to its teardown.
    if (byeSent_ && !cancelled && !inbox_->isOverflowed() && !inbox_->isEmergencyStopped()) co_await linger();
}

std::shared_ptr<CancellableTask> HostSessionCoordinator::spawnCancellable(std::function<Awaitable<void>()> body) {
    // A coroutine made by a capturing lambda reaches its captures through the function object, so
    // body moves into the task and must live until its coroutine ends.
    return CancellableTask::spawn(strand_, [body = std::move(body)]() -> Awaitable<void> {
        try {
            co_await body();
        } catch (const std::exception&) {
            // Cancelled, or its source failed: background tasks only ever post.
        }
    });
}

void HostSessionCoordinator::spawnReader(std::function<Awaitable<void>()> body) {
    // Kept so that the tasks can be cancelled later. The list has no lock, so readers are to be
    // added on the strand.
    readers_.push_back(spawnCancellable(std::move(body)));
}

// The standing moves from open to proven to late, and from open or late to gaveWay; kept ends the
// matter. The check and the change share one lock, so if this races with proveStanding(), exactly
// one of them wins. True is returned only to the call that made the change, and only that call
// posts the input.
bool HostSessionCoordinator::giveWay() {
    {
        std::lock_guard lock(standingMutex_);
        if (standing_ != Standing::open) return false;
        standing_ = Standing::gaveWay;
    }
    inbox_->post(SessionInput::GaveWay{});
    return true;
}

bool HostSessionCoordinator::giveWayTo(const DeviceID& device) {
    {
        std::lock_guard lock(standingMutex_);
        // Say device A proved the session and its clock ran out: an offer from A succeeds once,
        // one from B fails, and so does one from A while the standing is still proven.
        if (standing_ != Standing::late || provenDevice_ != device) return false;
        standing_ = Standing::gaveWay;
    }
    inbox_->post(SessionInput::GaveWay{});
    return true;
}

bool HostSessionCoordinator::hasGivenWay() const {
    std::lock_guard lock(standingMutex_);
    return standing_ == Standing::gaveWay;
}

bool HostSessionCoordinator::proveStanding(const DeviceID& device) {
    {
        std::lock_guard lock(standingMutex_);
        // The only refusal: the place is already given away, and the GaveWay input will end the
        // session.
        if (standing_ == Standing::gaveWay) return false;
        // Proven, late and kept all count as proven here, and neither the device nor the clock is
        // touched again.
        if (standing_ != Standing::open) return true;
        standing_ = Standing::proven;
        provenDevice_ = device;
    }
    startProvenClock();
    return true;
}

void HostSessionCoordinator::keepStanding() {
    std::lock_guard lock(standingMutex_);
    // gaveWay is never undone. Any other standing becomes kept, which also disarms a running
    // clock: it finds the standing no longer proven and stops.
    if (standing_ != Standing::gaveWay) standing_ = Standing::kept;
}

void HostSessionCoordinator::startProvenClock() {
    // A weak reference, so the sleeping task does not keep an ended session alive.
    std::weak_ptr<HostSessionCoordinator> weak = weak_from_this();
    auto& sleeper = sleeper_;
    auto after = provenUpDeadline_;
    spawnReader([weak, &sleeper, after]() -> Awaitable<void> {
        co_await sleeper.sleep(after);
        auto self = weak.lock();
        if (!self) co_return;
        {
            std::lock_guard lock(self->standingMutex_);
            // Between proving and this moment the session may have connected and become kept; only
            // one still proven turns late.
            if (self->standing_ != Standing::proven) co_return;
            self->standing_ = Standing::late;
        }
        self->log_.notice("the peer connection of a proven pairing is not up after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(after).count()) +
                          " s; a newer offer of the device may take its place");
        // Called with the lock released, so that it may lead back into giveWayTo(), which takes
        // the same mutex.
        if (self->placeYieldable_) self->placeYieldable_();
    });
}

void HostSessionCoordinator::startReaders() {
    // The readers capture the inbox and their source, not the session: readers_ holds these tasks,
    // and a strong reference back would keep the session alive through its own list.
    auto inbox = inbox_;
    // The hello the host service read comes first, before anything the reader takes.
    if (auto hello = std::exchange(firstHello_, std::nullopt))
        inbox->post(SessionInput::Signaling{SignalingMessage::hello(*hello)});
    // What was read behind the hello goes in next, before the channel's reader is started, so the
    // client's order is kept.
    for (auto& message : std::exchange(readAfterHello_, {})) inbox->post(SessionInput::Signaling{std::move(message)});
    auto channel = channel_;
    auto log = log_;
    spawnReader([inbox, channel, log]() -> Awaitable<void> {
        auto& stream = channel->incoming();
        while (auto message = co_await stream.next(asio::use_awaitable)) {
            inbox->post(SessionInput::Signaling{std::move(*message)});
        }
        // A stream that ended without a failure is a plain close and logs nothing; SignalingEnded
        // is posted either way.
        if (auto failure = stream.failure()) {
            std::string description = "unknown error";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                description = e.what();
            } catch (...) {
            }
            log.notice("connection ended: " + peerTextExcerpt(description));
        }
        // A reader cancelled by the teardown posts nothing more: the inbox is finished then.
        inbox->post(SessionInput::SignalingEnded{});
    });
    auto peer = peer_;
    spawnReader([inbox, peer]() -> Awaitable<void> {
        while (auto event = co_await peer->events().next(asio::use_awaitable)) {
            inbox->post(SessionInput::Peer{std::move(*event)});
        }
        inbox->post(SessionInput::PeerEnded{});
    });
    auto prompt = prompt_;
    // Unlike the channel and the peer, a prompt whose stream ends posts nothing: the session goes
    // on, and the approval timeout still applies.
    spawnReader([inbox, prompt]() -> Awaitable<void> {
        while (auto decision = co_await prompt->decisions().next(asio::use_awaitable)) {
            inbox->post(SessionInput::Decision{*decision});
        }
    });
    spawnReader([channel]() -> Awaitable<void> {
        try {
            co_await channel->start();
        } catch (const std::exception&) {
            // The channel's end shows on its incoming stream.
        }
    });
    {
        // A session made as proven gets its clock here, because proveStanding() starts one only
        // when it moves the standing from open to proven.
        std::unique_lock lock(standingMutex_);
        bool proven = standing_ == Standing::proven;
        lock.unlock();
        if (proven) startProvenClock();
    }
    auto& sleeper = sleeper_;
    auto deadline = preAuthDeadline_;
    // Neither this timer nor the next is stopped by progress. Both post their input when the time
    // is up, and handle() decides from the machine's state whether it still matters.
    spawnReader([inbox, &sleeper, deadline]() -> Awaitable<void> {
        co_await sleeper.sleep(deadline);
        inbox->post(SessionInput::PreAuthDeadline{});
    });
    auto helloDeadline = helloDeadline_;
    spawnReader([inbox, &sleeper, helloDeadline]() -> Awaitable<void> {
        co_await sleeper.sleep(helloDeadline);
        inbox->post(SessionInput::HelloDeadline{});
    });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handle(SessionInput input) {
    using I = SessionInput;
    // The input is the coroutine's own copy, so what get() hands out stays valid across every
    // co_await below.
    if (auto signaling = input.get<I::Signaling>()) {
        const auto& message = signaling->message;
        if (auto hello = message.get<Hello>()) {
            co_await handleHello(*hello);
        } else if (auto offer = message.get<SignalingMessage::Offer>()) {
            co_await handleOffer(offer->sdp);
        } else if (auto candidate = message.get<ICECandidate>()) {
            co_await handleRemoteCandidate(*candidate);
        } else if (auto bye = message.get<SignalingMessage::Bye>()) {
            // Set before apply(), so the steps that end the session already see that the client is
            // gone.
            remoteGone_ = true;
            {
                HostSessionEvent event = HostSessionEvent::RemoteBye{bye->reason};
                co_await apply(std::move(event));
            }
        } else {
            // helloAck or answer: a client never sends these.
            {
                HostSessionEvent event = HostSessionEvent::TransportError{"protocol"};
                co_await apply(std::move(event));
            }
        }
    } else if (auto peer = input.get<I::Peer>()) {
        co_await handlePeerEvent(peer->event);
    } else if (auto decision = input.get<I::Decision>()) {
        co_await handle(decision->decision);
    } else if (auto gaveUp = input.get<I::CaptureGaveUp>()) {
        co_await handleCaptureGaveUp(gaveUp->reason);
    } else if (auto curtain = input.get<I::CurtainEnded>()) {
        co_await handleCurtainEnded(curtain->reason);
    } else if (input.get<I::SignalingEnded>()) {
        remoteGone_ = true;
        {
            HostSessionEvent event = HostSessionEvent::TransportError{"connection closed"};
            co_await apply(std::move(event));
        }
    } else if (input.get<I::PeerEnded>()) {
        {
            HostSessionEvent event = HostSessionEvent::TransportError{"webrtc"};
            co_await apply(std::move(event));
        }
    } else if (input.get<I::ApprovalTimedOut>()) {
        {
            // A question left unanswered counts as a denial with its own reason, not as a
            // transport error.
            HostSessionEvent event = HostSessionEvent::Denied{std::string(PairingByeReason::timeout)};
            co_await apply(std::move(event));
        }
    } else if (input.get<I::PreAuthDeadline>()) {
        const auto& state = machine_.state();
        // Ignored in any other state. While the host user is being asked, ApprovalTimedOut bounds
        // the wait instead, and a connected session has no deadline left.
        if (state.get<HostSessionState::Idle>() || state.get<HostSessionState::AwaitingOffer>() ||
            state.get<HostSessionState::Connecting>()) {
            {
                HostSessionEvent event = HostSessionEvent::TransportError{"timeout"};
                co_await apply(std::move(event));
            }
        }
    } else if (input.get<I::HelloDeadline>()) {
        // A claimed pairing is proven only by the signed offer, which a client sends right
        // after the hello: a stranger repeating a paired device's hello holds no slot longer.
        const auto& state = machine_.state();
        // Connecting is missing here, unlike for the deadline above: the offer has come by then,
        // and only the longer wait for the connection remains to be bounded by the other timer.
        if (state.get<HostSessionState::Idle>() || state.get<HostSessionState::AwaitingOffer>()) {
            // Whole seconds, rounded down: a deadline of 2500 ms is logged as 2 s.
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(helloDeadline_).count();
            log_.notice("no hello and offer within " + std::to_string(seconds) + " s; closing the connection");
            HostSessionEvent event = HostSessionEvent::TransportError{"timeout"};
            co_await apply(std::move(event));
        }
    } else if (input.get<I::GaveWay>()) {
        log_.notice("giving this connection's place to a paired device");
        // "busy" means the place went to another connection; a session refused the controlling
        // slot ends with "host_busy".
        HostSessionEvent event = HostSessionEvent::TransportError{"busy"};
        co_await apply(std::move(event));
    } else if (input.get<I::EmergencyStop>()) {
        co_await handleEmergencyStopInput();
    }
    // lingerEnded only ends the linger wait.
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handle(PairingDecision decision) {
    // Asked again because the stop can arrive after run() looked at the flag; an approval must not
    // take effect once it is set.
    if (inbox_->isEmergencyStopped()) {
        co_await handleEmergencyStopInput();
        co_return;
    }
    auto approve = decision.asApprove();
    if (!approve) {
        {
            HostSessionEvent event = HostSessionEvent::Denied{std::string(PairingByeReason::denied)};
            co_await apply(std::move(event));
        }
        co_return;
    }
    // The slot is claimed only while an approval is awaited, so a late or repeated decision cannot
    // take it for a session that has moved on.
    if (machine_.state().get<HostSessionState::AwaitingApproval>()) {
        // Claimed before the machine hears of the approval. If session A holds the slot and B is
        // approved, the claim fails, B ends with "host_busy", and its machine never sees Approved.
        if (!controllingSlot_->claim(sessionID_)) {
            log_.notice("rejecting second concurrent streaming session: host busy");
            {
                HostSessionEvent event = HostSessionEvent::TransportError{"host_busy"};
                co_await apply(std::move(event));
            }
            co_return;
        }
    }
    // Outside awaitingApproval the machine ignores it.
    {
        HostSessionEvent event = HostSessionEvent::Approved{approve->tier};
        co_await apply(std::move(event));
    }
}

// Feeds one event to the machine and performs the resulting actions in order. The machine has
// already changed state when the first action runs. If an action fails, the failure becomes an
// event of its own, applied by a nested call, and the remaining actions are dropped: with a, b, c
// and a closed peer at b, the session gets "webrtc" and c never runs.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::apply(HostSessionEvent event) {
    auto actions = machine_.handle(event);
    if (isConnected()) {
        // Connected, or an approved pairing: the place is its own; one that gave way just before
        // ends with "busy" from its inbox.
        keepStanding();
        if (preAuthSources_) preAuthSources_->release(sessionID_);
    }
    for (const auto& action : actions) {
        std::optional<std::string> reason;
        std::string description;
        try {
            co_await perform(action);
            continue;
        } catch (const SessionError& error) {
            // A session error brings its own end reason. Errors that set none end the session with
            // "error" further down.
            reason = error.reason();
            description = error.reason();
        } catch (const transport::WebRTCPeerError& error) {
            // A step that finds the peer already closed lost the race with the peer's own
            // failure (a refused data channel, say), whose reason the session ends with.
            if (error.errorCase() == transport::WebRTCPeerError::Case::closed) reason = "webrtc";
            description = error.what();
        } catch (const std::exception& error) {
            description = error.what();
        }
        std::ostringstream printed;
        printed << action;
        // A message that could not be sent means the client has gone (a stranger's flood does
        // that by the thousand): the session's end says so, and it is no fault of the host's.
        if (reason == "connection")
            log_.notice(printed.str() + " failed: " + description);
        else
            log_.error(printed.str() + " failed: " + description);
        // The session is already ending, so a failed step is logged and the following ones still
        // get their turn. This also stops the nesting: once the machine is terminal, failures in
        // the nested call come through here.
        if (machine_.state().isTerminal()) continue;
        {
            HostSessionEvent event = HostSessionEvent::TransportError{reason.value_or("error")};
            co_await apply(std::move(event));
        }
        co_return;
    }
}

// System events.
HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handle(HostSystemEvent systemEvent) {
    // Runs on the strand but outside the inbox, so it can fall between two waits of the run loop;
    // finished_ is therefore checked first.
    return callOn(
        strand_,
        [self = shared_from_this(), systemEvent]() -> Awaitable<void> {
            if (self->finished_) co_return;
            if (systemEvent == HostSystemEvent::willSleep || systemEvent == HostSystemEvent::screenLocked) {
                co_await self->stopCurtain(CurtainStopReason::systemSleepOrLock);
            }
            // The capture is told even before the session is connected; only the readiness
            // messages need a connection.
            if (self->capture_) co_await self->capture_->handleSystemEvent(systemEvent);
            if (!self->isConnected()) co_return;
            co_await self->sendDisplayReadiness();
            // Each event sends the readiness at once and again after a delay. Two events within
            // that delay give two immediate messages but one delayed one, since the second event
            // cancels the first one's timer.
            if (self->readinessSettle_) self->readinessSettle_->cancel();
            std::weak_ptr<HostSessionCoordinator> weak = self;
            auto& sleeper = self->sleeper_;
            self->readinessSettle_ = self->spawnCancellable([weak, &sleeper]() -> Awaitable<void> {
                co_await sleeper.sleep(readinessSettleDelay);
                // A sleep may return instead of throwing when cancelled; a replaced timer must not
                // send.
                if (co_await isCancelled()) co_return;
                if (auto coordinator = weak.lock()) co_await coordinator->sendDisplayReadiness();
            });
        });
}

// Emergency stop.
void HostSessionCoordinator::emergencyStop() {
    // Under the consent's lock, so that no clipboard step finds the consent still on and the
    // inbox already stopped, or the other way round.
    clipboardConsent_->setEnabled(false, [this] { inbox_->requestEmergencyStop(); });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleEmergencyStopInput() {
    // Done before the first wait, so a slow or failing send cannot delay it.
    releaseHeldInput();
    std::optional<Bytes> encoded;
    try {
        // If encoding fails, the message is left out and the session still ends.
        encoded = ControlMessage(ControlMessage::EmergencyStop{}).encoded();
    } catch (const std::exception&) {
    }
    if (encoded) {
        try {
            co_await peer_->send(std::move(*encoded), "control");
        } catch (const std::exception&) {
            // The client may be gone already; the bye follows anyway.
        }
    }
    {
        // Applied after the message, because the actions that end the session may close the peer
        // the message travels on.
        HostSessionEvent event = HostSessionEvent::TransportError{"emergency_stop"};
        co_await apply(std::move(event));
    }
}

// End reasons and support metrics.
void HostSessionCoordinator::recordEndReason(const std::string& reason) {
    // Reasons that supportFailure() maps to nothing are not recorded as failures.
    if (auto failure = supportFailure(reason)) supportDiagnostics_.record(SupportEvent::failure(*failure));
}

void HostSessionCoordinator::startSupportMetrics() {
    auto peer = peer_;
    auto& sleeper = sleeper_;
    auto& diagnostics = supportDiagnostics_;
    spawnReader([peer, &sleeper, &diagnostics]() -> Awaitable<void> {
        for (;;) {
            // Sleeps first, so a session shorter than one interval records no sample.
            co_await sleeper.sleep(supportMetricsInterval);
            auto sample = co_await peer->sampleSupportMetrics();
            // Checked after the sampling, which can outlast the session: a sample that arrives
            // after the cancel is discarded.
            if (co_await isCancelled()) co_return;
            if (sample) sample->record(diagnostics);
        }
    });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleCaptureGaveUp(std::string reason) {
    // The same split decides the curtain's stop reason here and the end reason below:
    // "desktop_changed" keeps its name, and any other reason ends the session as "capture". The
    // exact text appears only in the log.
    co_await stopCurtain(reason == "desktop_changed" ? CurtainStopReason::topologyChanged : CurtainStopReason::captureFailed);
    // Cleared before the held input is released, so the flag no longer says ready while the rest
    // of the ending runs.
    desktopInputReady_ = false;
    releaseHeldInput();
    log_.error("capture gave up: " + reason);
    {
        HostSessionEvent event = HostSessionEvent::TransportError{reason == "desktop_changed" ? "desktop_changed" : "capture"};
        co_await apply(std::move(event));
    }
}

}  // namespace velto::host
