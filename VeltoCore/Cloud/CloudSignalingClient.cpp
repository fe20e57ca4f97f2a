/*
 * Keeps a WebSocket link to the signalling server up and shares it among cloud sessions. runLoop
 * asks for a token, connects, reads until the link ends, sorts out the sessions and waits a
 * backoff delay before the next try; a missing token or a refusal ends it. Received frames go by
 * kind to the session map or a stream, while a heartbeat beside the reading closes a link that
 * gives no pong. The state lives on one strand, but a co_await lets other calls in, so the loops
 * check afterwards whether the client still exists and the run is still current.
 */
#include "VeltoCore/Cloud/CloudSignalingClient.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "VeltoCore/Cloud/CloudSignalingError.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoCore/Support/TaskCompletion.h"
#include "VeltoCore/Support/UnicodeScalars.h"
#include "VeltoCore/Support/URLComponents.h"

namespace velto {

namespace asio = boost::asio;

namespace {

constexpr int normalClosure = 1000;
constexpr int goingAway = 1001;
constexpr const char* pingText = "{\"type\":\"ping\"}";

// A stored exception can be examined only by rethrowing it. The pointer must not be null, since
// rethrowing null is undefined; both callers test it first.
bool isUnauthorized(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketTransportError& failure) {
        return failure.errorCase() == WebSocketTransportError::Case::unauthorized;
    } catch (...) {
        return false;
    }
}

// Needs a non-null pointer too; runLoop writes "no transport" itself when there is no error.
// Something thrown that is not a std::exception has no text, hence the fixed wording.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return peerTextExcerpt(failure.what(), 160);
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

// A sleep that `wake` ends early. Lives on the client's strand.
struct CloudSignalingClient::Sleep {
    explicit Sleep(const Executor& executor) : done(executor) {}
    // Completed by the timer's task or by `wake`, whichever comes first; sleepFor waits on it.
    TaskCompletion done;
    std::shared_ptr<CancellableTask> task;
    bool sleeping = false;
    // Set only when the sleeper returned without throwing, so a sleep cut short by cancellation
    // leaves it false.
    bool timedOut = false;
};

// One connection's heartbeat: cancelled once the connection's reading has ended.
struct CloudSignalingClient::Heartbeat {
    struct Ping {
        // Set by the task that sends the ping; heartbeatLoop shares the object and reads the flag
        // around its pong wait.
        bool failed = false;
    };
    bool cancelled = false;
    std::shared_ptr<Sleep> current;  // the heartbeat interval or the pong wait
    // True only during the pong wait. A pong or a failed ping wakes `current` only then, so
    // neither can cut short the ordinary interval between pings.
    bool awaitingPong = false;
    std::optional<BootClock::time_point> pingSentAt;
    // Compared by pointer, so a late failure of an older ping cannot end the wait for a newer one.
    std::shared_ptr<Ping> ping;  // the latest ping's send
    bool closedForPongTimeout = false;
};

std::shared_ptr<CloudSignalingClient> CloudSignalingClient::make(Executor executor, Configuration configuration) {
    return std::shared_ptr<CloudSignalingClient>(new CloudSignalingClient(std::move(executor), std::move(configuration)));
}

CloudSignalingClient::CloudSignalingClient(Executor executor, Configuration configuration)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      states_(BoundedStream<CloudLinkState>::make(StreamBuffering::keepNewest(streamBuffer)).first),
      presence_(BoundedStream<std::vector<PresenceEntry>>::make(StreamBuffering::keepNewest(streamBuffer)).first),
      incomingSessions_(BoundedStream<IncomingCloudSession>::make(StreamBuffering::keepNewest(streamBuffer)).first),
      baseURL_(std::move(configuration.baseURL)),
      deviceID_(std::move(configuration.deviceID)),
      sessionTokenProvider_(std::move(configuration.sessionToken)),
      connector_(std::move(configuration.connector)),
      backoff_(configuration.backoff),
      heartbeat_(configuration.heartbeat),
      pongDeadline_(configuration.pongDeadline),
      random_(std::move(configuration.random)),
      clock_(*configuration.clock),
      sleeper_(*configuration.sleeper) {
    // A stream and its continuation come as a pair from one make call. The streams set in the
    // initialiser list have lost their other half, so they are replaced here by pairs whose
    // continuations are kept.
    auto [states, stateContinuation] = BoundedStream<CloudLinkState>::make(StreamBuffering::keepNewest(streamBuffer));
    states_ = std::move(states);
    stateContinuation_ = stateContinuation;
    auto [presence, presenceContinuation] =
        BoundedStream<std::vector<PresenceEntry>>::make(StreamBuffering::keepNewest(streamBuffer));
    presence_ = std::move(presence);
    presenceContinuation_ = presenceContinuation;
    // Refused when full: a session nobody will take is closed instead of holding a slot.
    auto [incoming, incomingContinuation] =
        BoundedStream<IncomingCloudSession>::make(StreamBuffering::refuseWhenFull(streamBuffer));
    incomingSessions_ = std::move(incoming);
    incomingSessionsContinuation_ = incomingContinuation;
}

CloudSignalingClient::~CloudSignalingClient() {
    // Dropped without stop(): the open link must not stay up without a reader.
    if (auto transport = std::move(activeTransport_)) {
        // A destructor cannot await, so the close runs as a separate task. It captures the
        // transport alone, because the client no longer exists when the task goes on.
        asio::co_spawn(
            executor_,
            [transport]() -> asio::awaitable<void> { co_await transport->close(normalClosure, "stop"); },
            asio::detached);
    }
}

// Gives the socket's address, or nothing when the base address cannot be parsed, has no host or is
// not https. A base path of "/api" or "/api/" becomes "/api/v1/ws", an empty one "/v1/ws".
std::optional<boost::urls::url> CloudSignalingClient::webSocketURL(const boost::urls::url& baseURL) {
    auto components = URLComponents::parse(baseURL.buffer());
    // A scheme is the same in either case ("HTTPS" passes the address checks too).
    auto scheme = components ? components->scheme() : std::nullopt;
    if (!scheme || asciiLowercased(*scheme) != "https" || !components->host()) return std::nullopt;
    components->setScheme("wss");
    auto path = components->path();
    if (path.empty() || path.back() != '/') path += "/";
    components->setPath(path + "v1/ws");
    return components->url();
}

asio::awaitable<CloudLinkState> CloudSignalingClient::currentState() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<CloudLinkState> { co_return self->currentState_; });
}

asio::awaitable<std::size_t> CloudSignalingClient::sessionCount() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<std::size_t> { co_return self->sessions_.size(); });
}

void CloudSignalingClient::start() {
    // Posted, so begin does not run inside the caller's start. The weak hold lets a client that is
    // dropped before its turn go without starting.
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->begin();
    });
}

void CloudSignalingClient::begin() {
    // A second start during a run changes nothing. The fresh identifier matters after stop and
    // start: a coroutine of the old run, still waiting in some co_await, finds another identifier
    // and leaves.
    if (isRunning_) return;
    isRunning_ = true;
    const auto run = UUID::random();
    runID_ = run;
    asio::co_spawn(strand_, runLoop(weak_from_this(), run), asio::detached);
}

// The state is kept beside the stream, so currentState can answer without taking anything from the
// stream's reader.
void CloudSignalingClient::publishState(CloudLinkState state) {
    currentState_ = state;
    stateContinuation_.yield(state);
}

// Waits until the time is up or `wake` ends it, and returns true only for the first. Nothing in
// the Sleep is reset here, so each wait needs a new one.
asio::awaitable<bool> CloudSignalingClient::sleepFor(std::chrono::nanoseconds duration, std::shared_ptr<Sleep> sleep) {
    sleep->sleeping = true;
    auto& sleeper = sleeper_;
    sleep->task = CancellableTask::spawn(strand_, [sleep, duration, &sleeper]() -> asio::awaitable<void> {
        // The task completes `done` after an exception such as a cancellation too, so the waiter
        // goes on in either case.
        try {
            co_await sleeper.sleep(duration);
            sleep->timedOut = true;
        } catch (const std::exception&) {
        }
        sleep->sleeping = false;
        sleep->done.complete();
    });
    co_await sleep->done.waitIgnoringError();
    co_return sleep->timedOut;
}

// Completing `done` here lets the waiter go on without waiting for the cancelled task to wind up.
void CloudSignalingClient::wake(Sleep& sleep) {
    if (sleep.task) sleep.task->cancel();
    sleep.done.complete();
}

// The client is locked for short steps and let go before the token request, the connecting, the
// reading and the backoff wait. A client dropped by its owner can therefore be destroyed while the
// loop waits, and the next lock ends the loop.
asio::awaitable<void> CloudSignalingClient::runLoop(std::weak_ptr<CloudSignalingClient> weak, UUID run) {
    for (;;) {
        TokenProvider tokenProvider;
        {
            auto self = weak.lock();
            if (!self || !self->runIsCurrent(run)) co_return;
            tokenProvider = self->sessionTokenProvider_;
        }
        std::optional<std::string> token;
        try {
            auto asked = tokenProvider();
            token = co_await std::move(asked);
        } catch (const std::exception&) {
            token.reset();
        }
        std::shared_ptr<WebSocketConnector> connector;
        boost::urls::url address;
        {
            auto self = weak.lock();
            if (!self || !self->runIsCurrent(run)) co_return;
            // A provider that returned nothing and one that threw end up here alike: the run ends
            // as unauthorized, with no backoff and no further attempt until start is called again.
            if (!token) {
                co_await self->unauthorizedStep(run);
                co_return;
            }
            auto formed = webSocketURL(self->baseURL_);
            if (!formed) {
                self->log_.error("no signalling address can be formed from the account server's address; not connecting");
                self->publishState(CloudLinkState::stopped());
                // The base address would be just as unusable on the next attempt, so the run ends
                // instead of backing off. Clearing the flag lets a later start through.
                self->isRunning_ = false;
                co_return;
            }
            address = *formed;
            self->publishState(CloudLinkState::connecting());
            connector = self->connector_;
        }

        std::shared_ptr<WebSocketTransport> transport;
        std::exception_ptr connectError;
        try {
            auto connecting = connector->connect(address, {{"Authorization", "Bearer " + *token}});
            transport = co_await std::move(connecting);
        } catch (...) {
            connectError = std::current_exception();
        }
        // The token is kept no longer than the attempt it was fetched for; the next round asks the
        // provider again and so picks up a renewed one.
        token.reset();

        auto self = weak.lock();
        // The client went away during the connecting. Its destructor could not close this
        // transport, which was never stored, so that is done here.
        if (!self) {
            if (transport) {
                auto closing = transport->close(normalClosure, "stop");
                co_await std::move(closing);
            }
            co_return;
        }
        // A connector that returns null without throwing counts as a failed attempt. A refusal
        // ends the run, while any other failure leads to the backoff and another round.
        if (connectError || !transport) {
            if (!self->runIsCurrent(run)) co_return;
            if (connectError && isUnauthorized(connectError)) {
                co_await self->unauthorizedStep(run);
                co_return;
            }
            self->log_.notice("signalling connection failed: " + (connectError ? describe(connectError) : "no transport"));
            self.reset();
            co_await reconnectionWait(weak, run);
            continue;
        }
        // stop ran while the connection was being made and found no transport to close, so the
        // late one is closed here.
        if (!self->runIsCurrent(run)) {
            self.reset();
            auto closing = transport->close(normalClosure, "stop");
            co_await std::move(closing);
            co_return;
        }

        // Stored before the first co_await on the new link, so that a stop from now on finds it
        // and closes it.
        self->activeTransport_ = transport;
        // A pong of the previous link must not pass for the answer to a ping on this one.
        self->lastPongReceivedAt_.reset();
        self->backoff_.connected(self->clock_.now());
        self->publishState(CloudLinkState::connected());
        // A line set while there was no link goes out here, and the last one is repeated on each
        // new link. If stop runs during the send, receiveLoop notices before its first read.
        if (self->currentStatus_) {
            try {
                auto sending = transport->send(CloudEnvelope::status(*self->currentStatus_).jsonString());
                co_await std::move(sending);
            } catch (const std::exception&) {
                // It goes out again after the next connect or with the next status line.
            }
        }
        self.reset();

        co_await receiveLoop(weak, run, transport);

        self = weak.lock();
        // Only the current run reports to the backoff and clears the transport; a run that stop
        // has ended must not disturb what a newer one has stored.
        if (self && self->runIsCurrent(run)) {
            self->backoff_.disconnected(self->clock_.now());
            if (self->activeTransport_ == transport) self->activeTransport_.reset();
        }
        // Worked out before the hold is released, since the close below is awaited without one.
        const bool current = self && self->runIsCurrent(run);
        self.reset();
        {
            auto closing = transport->close(goingAway, "transport disconnected");
            co_await std::move(closing);
        }
        if (!current) co_return;
        self = weak.lock();
        // Asked once more, because stop may have run during the close.
        if (!self || !self->runIsCurrent(run)) co_return;
        // The sessions learn of the loss before the backoff wait, not after it.
        co_await self->transportLost(run);
        self.reset();
        co_await reconnectionWait(weak, run);
    }
}

asio::awaitable<void> CloudSignalingClient::reconnectionWait(std::weak_ptr<CloudSignalingClient> weak, UUID run) {
    std::shared_ptr<Sleep> sleep;
    std::chrono::nanoseconds delay;
    {
        auto self = weak.lock();
        if (!self || !self->runIsCurrent(run)) co_return;
        delay = self->backoff_.nextDelay(self->random_());
        self->publishState(CloudLinkState::backingOff(delay));
        sleep = std::make_shared<Sleep>(self->strand_);
        // stopOnStrand finds the sleep here and wakes it, so stopping does not have to sit out the
        // delay.
        self->backoffSleep_ = sleep;
    }
    // Without a strong hold on the client: stop() wakes this sleep early.
    auto self = weak.lock();
    if (!self) co_return;
    auto sleeping = self->sleepFor(delay, sleep);
    self.reset();
    co_await std::move(sleeping);
    // stop may have taken this sleep and a new run stored its own, so the member is cleared only
    // if it still holds this one.
    if (auto client = weak.lock(); client && client->backoffSleep_ == sleep) client->backoffSleep_.reset();
}

// Reads frames one at a time and handles each to its end before the next read, which keeps the
// signals of a session in order. It returns when the read fails, the run is over or another
// transport has taken the place of this one; runLoop then closes the transport.
asio::awaitable<void> CloudSignalingClient::receiveLoop(std::weak_ptr<CloudSignalingClient> weak, UUID run,
                                                        std::shared_ptr<WebSocketTransport> transport) {
    auto heartbeat = std::make_shared<Heartbeat>();
    {
        auto self = weak.lock();
        if (!self) co_return;
        // dispatch reaches the heartbeat through this member to end its pong wait.
        self->heartbeatTask_ = heartbeat;
        asio::co_spawn(self->strand_, heartbeatLoop(weak, heartbeat, transport), asio::detached);
    }
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->runIsCurrent(run) || self->activeTransport_ != transport) break;
        }
        std::string frame;
        std::exception_ptr receiveError;
        try {
            auto receiving = transport->receive();
            frame = co_await std::move(receiving);
        } catch (...) {
            receiveError = std::current_exception();
        }
        auto self = weak.lock();
        if (!self) break;
        if (receiveError) {
            if (isUnauthorized(receiveError)) {
                // The step compares the run itself, so a refusal met by an outdated run changes
                // nothing.
                co_await self->unauthorizedStep(run);
            } else if (self->runIsCurrent(run)) {
                // After the heartbeat gave the link up, what the read meets is only the close.
                self->log_.notice("signalling link lost: " +
                                  (heartbeat->closedForPongTimeout ? std::string("pong timeout") : describe(receiveError)));
            }
            break;
        }
        // stop may have run while the read was waiting; a frame that came in after it must not
        // reach the sessions.
        if (!self->runIsCurrent(run)) break;
        std::optional<CloudEnvelope> envelope;
        try {
            // A frame that cannot be decoded, or may not come from the server, costs only itself:
            // it is logged and the reading goes on.
            envelope = CloudEnvelope::decode(bytesOf(frame), CloudEnvelope::Direction::serverToDevice);
        } catch (const DecodingError& error) {
            self->log_.notice(std::string("dropped a signalling frame: ") + peerTextExcerpt(error.what(), 120));
            continue;
        }
        auto dispatching = self->dispatch(std::move(*envelope), transport);
        co_await std::move(dispatching);
    }
    // The flag is set before the wake, so the heartbeat finds it when its wait ends. The member is
    // cleared only if a newer connection has not put its own heartbeat there.
    heartbeat->cancelled = true;
    if (heartbeat->current) wake(*heartbeat->current);
    if (auto self = weak.lock(); self && self->heartbeatTask_ == heartbeat) self->heartbeatTask_.reset();
}

// Each round waits the interval, sends a ping and waits for a pong up to the deadline. With an
// interval of 20 s and a deadline of 10 s, a link silent from the start is closed after about 30
// s. The close makes the pending read in receiveLoop end, and the reconnection takes its normal
// path from there.
asio::awaitable<void> CloudSignalingClient::heartbeatLoop(std::weak_ptr<CloudSignalingClient> weak,
                                                          std::shared_ptr<Heartbeat> heartbeat,
                                                          std::shared_ptr<WebSocketTransport> transport) {
    for (;;) {
        if (heartbeat->cancelled) co_return;
        {
            auto self = weak.lock();
            if (!self) co_return;
            heartbeat->current = std::make_shared<Sleep>(self->strand_);
            auto sleeping = self->sleepFor(self->heartbeat_, heartbeat->current);
            self.reset();
            co_await std::move(sleeping);
        }
        if (heartbeat->cancelled) co_return;
        std::chrono::nanoseconds deadline;
        auto ping = std::make_shared<Heartbeat::Ping>();
        {
            auto self = weak.lock();
            if (!self) co_return;
            // Taken before the ping is sent, so even an immediate pong has a time that is not
            // earlier, and the comparisons below use >= for a tie.
            heartbeat->pingSentAt = self->clock_.now();
            deadline = self->pongDeadline_;
            heartbeat->ping = ping;
            // The ping goes out in a task of its own, so that the pong's deadline runs from now
            // even while the ping waits behind a write that the server does not take.
            asio::co_spawn(
                self->strand_,
                [heartbeat, ping, transport]() -> asio::awaitable<void> {
                    try {
                        auto sending = transport->send(pingText);
                        co_await std::move(sending);
                    } catch (const std::exception&) {
                        ping->failed = true;
                        // Wakes the loop only if this is still the latest ping and its pong is
                        // being waited for. A failure that comes before that wait is caught by the
                        // test of `failed` below.
                        if (heartbeat->ping == ping && heartbeat->awaitingPong && heartbeat->current) wake(*heartbeat->current);
                    }
                },
                asio::detached);
        }
        bool pong = false;
        // There is no wait when the ping has failed already, nor when its pong came in before this
        // point.
        if (!heartbeat->cancelled && !ping->failed) {
            auto self = weak.lock();
            if (!self) co_return;
            heartbeat->current = std::make_shared<Sleep>(self->strand_);
            // The receive loop ends this wait when the pong arrives, the ping's task when the
            // ping cannot be sent.
            if (!(self->lastPongReceivedAt_ && *self->lastPongReceivedAt_ >= *heartbeat->pingSentAt)) {
                heartbeat->awaitingPong = true;
                auto waiting = self->sleepFor(deadline, heartbeat->current);
                self.reset();
                co_await std::move(waiting);
                heartbeat->awaitingPong = false;
                self = weak.lock();
                if (!self) co_return;
            }
            // Decided by the time of the last pong, not by what ended the wait. A pong from second
            // 10 does not answer a ping sent at second 40.
            pong = !heartbeat->cancelled && self->lastPongReceivedAt_ && *self->lastPongReceivedAt_ >= *heartbeat->pingSentAt;
        }
        // If the send failed but a pong came all the same, the link is kept and the next round
        // begins.
        if (ping->failed && !pong) {
            // A link that cannot carry a ping is half open: closing it ends the reading, and
            // the client reconnects after the backoff.
            auto closing = transport->close(goingAway, "transport disconnected");
            co_await std::move(closing);
            co_return;
        }
        if (!pong) {
            // A heartbeat cancelled during its pong wait comes here too, with no pong. That is not
            // a timeout, so nothing is logged or marked, though the close is still asked for.
            if (auto self = weak.lock(); self && !heartbeat->cancelled) {
                self->log_.notice("signalling pong timeout");
                heartbeat->closedForPongTimeout = true;
            }
            auto closing = transport->close(goingAway, "pong timeout");
            co_await std::move(closing);
            co_return;
        }
    }
}

// Ends the run for good: only a new start connects again. An outdated run must not touch the
// sessions or the state of a newer one, hence the first check.
asio::awaitable<void> CloudSignalingClient::unauthorizedStep(UUID run) {
    if (runID_ != run) co_return;
    log_.notice("the signalling server refused the account; not reconnecting");
    publishState(CloudLinkState::unauthorized());
    isRunning_ = false;
    // The map is emptied before the first co_await, so calls that get in between do not find
    // sessions that are about to fail.
    auto taken = std::move(sessions_);
    sessions_.clear();
    for (auto& [session, channel] : taken) {
        // "unauthorized" is one of the channel's revocation codes, so each of these channels also
        // reports its authorization as withdrawn.
        auto failing = channel->fail(std::make_exception_ptr(CloudSignalingError::rejected("unauthorized")));
        co_await std::move(failing);
    }
}

// Kinds without a branch here, such as Status and Ping, have no effect. The handlers that take a
// reference look into this coroutine's own envelope, which stays alive because they are awaited.
asio::awaitable<void> CloudSignalingClient::dispatch(CloudEnvelope envelope, std::shared_ptr<WebSocketTransport> transport) {
    if (const auto* open = envelope.get<CloudEnvelope::Open>()) {
        co_await receivedOpen(*open, transport);
    } else if (const auto* signal = envelope.get<CloudEnvelope::Signal>()) {
        co_await receivedSignal(*signal);
    } else if (const auto* close = envelope.get<CloudEnvelope::Close>()) {
        co_await receivedClose(*close);
    } else if (const auto* error = envelope.get<CloudEnvelope::Error>()) {
        co_await receivedError(*error);
    } else if (const auto* presence = envelope.get<CloudEnvelope::Presence>()) {
        presenceContinuation_.yield(presence->hosts);
    } else if (envelope.get<CloudEnvelope::Pong>()) {
        // Written before the wake, since heartbeatLoop decides by this time once its wait is over.
        lastPongReceivedAt_ = clock_.now();
        if (heartbeatTask_ && heartbeatTask_->awaitingPong && heartbeatTask_->current) wake(*heartbeatTask_->current);
    }
}

asio::awaitable<void> CloudSignalingClient::receivedOpen(const CloudEnvelope::Open& open,
                                                         std::shared_ptr<WebSocketTransport> transport) {
    if (!open.from) co_return;
    // The lambda captures by reference, so each call must be awaited before receivedOpen returns.
    // A failed send is swallowed: the session is refused either way.
    auto refuse = [&](const char* reason) -> asio::awaitable<void> {
        try {
            auto sending = transport->send(CloudEnvelope::close(open.session, reason).jsonString());
            co_await std::move(sending);
        } catch (const std::exception&) {
        }
    };
    if (sessions_.contains(open.session)) {
        // The live session keeps its channel; a second one under its identifier is refused.
        log_.notice("refused a second open of cloud session " + open.session);
        auto refusing = refuse("duplicate");
        co_await std::move(refusing);
        co_return;
    }
    // No co_await lies between this check and the insertion below, so other calls cannot push the
    // map past maxSessions in between.
    if (sessions_.size() >= maxSessions) {
        auto refusing = refuse("limit");
        co_await std::move(refusing);
        co_return;
    }
    auto channel = CloudSignalingChannel::make(executor_, open.session, *open.from, shared_from_this());
    // Entered before it is published, so that a reader who takes the session at once finds it
    // registered.
    sessions_[open.session] = channel;
    auto published = incomingSessionsContinuation_.yield(IncomingCloudSession{open.session, *open.from, channel});
    if (published != StreamYieldResult::enqueued) {
        // Nobody takes it: the slot is given back and the server told.
        log_.notice("cloud session " + open.session + " refused: too many sessions wait for admission");
        sessions_.erase(open.session);
        // fail does not tell the router, so the server hears of the refusal through the close
        // frame sent below.
        auto failing = channel->fail(std::make_exception_ptr(CloudSignalingError::closed("limit")));
        co_await std::move(failing);
        auto refusing = refuse("limit");
        co_await std::move(refusing);
    }
}

asio::awaitable<void> CloudSignalingClient::receivedSignal(CloudEnvelope::Signal signal) {
    auto found = sessions_.find(signal.session);
    if (found == sessions_.end()) co_return;
    auto channel = found->second;
    // Only the device the session was made for may add signals to it. A missing `from` compares
    // unequal as well and is dropped.
    if (signal.from != channel->peer()) {
        log_.notice("dropped a signal for cloud session " + signal.session + " from another device (" +
                    peerTextExcerpt(signal.from ? signal.from->rawValue() : std::string("none")) + ")");
        co_return;
    }
    try {
        auto delivering = channel->deliver(std::move(signal.payload));
        co_await std::move(delivering);
    } catch (const CloudSignalingError&) {
        // On overflow the channel has already called sessionClosed, which runs on this strand
        // while this coroutine is suspended. The removal here covers an entry that is still there.
        removeSession(signal.session, channel);
    }
}

asio::awaitable<void> CloudSignalingClient::receivedClose(const CloudEnvelope::Close& close) {
    auto found = sessions_.find(close.session);
    if (found == sessions_.end()) co_return;
    auto channel = found->second;
    // For these two reasons an established session is detached rather than ended. It stays in the
    // map, so it still counts towards maxSessions and a later close finds it. A session that is
    // still negotiating ends like any other.
    if (close.reason == "peer_gone" || close.reason == "expired") {
        auto detaching = channel->detachEstablishedSession();
        if (co_await std::move(detaching)) co_return;
    }
    removeSession(close.session, channel);
    auto closing = channel->remoteClosed(close.reason);
    co_await std::move(closing);
}

asio::awaitable<void> CloudSignalingClient::receivedError(const CloudEnvelope::Error& error) {
    if (!error.session) co_return;
    auto found = sessions_.find(*error.session);
    if (found == sessions_.end()) co_return;
    auto channel = found->second;
    if (error.code == "peer_gone") {
        auto detaching = channel->detachEstablishedSession();
        if (co_await std::move(detaching)) co_return;
        removeSession(*error.session, channel);
        auto closing = channel->remoteClosed("peer_gone");
        co_await std::move(closing);
        co_return;
    }
    // An established session ignores this code, while one still being set up fails with it.
    if (error.code == "unavailable") {
        auto checking = channel->isEstablished();
        if (co_await std::move(checking)) co_return;
    }
    removeSession(*error.session, channel);
    // The code stays readable through the channel's rejectionCode, and a revocation code such as
    // "revoked" also marks the authorization as withdrawn.
    auto failing = channel->fail(std::make_exception_ptr(CloudSignalingError::rejected(error.code)));
    co_await std::move(failing);
}

// Callers may come here after a co_await, when the identifier could already belong to another
// channel. Comparing the pointers leaves that one alone; a missing entry is no error.
void CloudSignalingClient::removeSession(const std::string& session, const std::shared_ptr<CloudSignalingChannel>& channel) {
    auto found = sessions_.find(session);
    if (found != sessions_.end() && found->second == channel) sessions_.erase(found);
}

asio::awaitable<void> CloudSignalingClient::transportLost(UUID run) {
    // Copied, because other calls can change the map during the awaits below and invalidate its
    // iterators. The copy also keeps the channels alive.
    std::vector<std::pair<std::string, std::shared_ptr<CloudSignalingChannel>>> snapshot(sessions_.begin(), sessions_.end());
    for (auto& [session, channel] : snapshot) {
        // If stop runs in between, it takes the remaining sessions and closes them itself, so this
        // loop leaves them alone.
        if (!runIsCurrent(run)) co_return;
        // An established session outlives the link without signalling, unless the account was
        // refused; the others fail with a closed error.
        if (currentState_ != CloudLinkState::unauthorized()) {
            auto detaching = channel->detachEstablishedSession();
            if (co_await std::move(detaching)) continue;
        }
        if (!runIsCurrent(run)) co_return;
        removeSession(session, channel);
        auto failing = channel->fail(std::make_exception_ptr(CloudSignalingError::closed("transport disconnected")));
        co_await std::move(failing);
    }
}

asio::awaitable<void> CloudSignalingClient::stop() {
    return callOn(strand_, [self = shared_from_this()] { return self->stopOnStrand(); });
}

asio::awaitable<void> CloudSignalingClient::stopOnStrand() {
    // Everything up to the first co_await happens in one go: the run is over, the backoff is
    // woken, and the transport and sessions are taken out of the members. Calls that get in during
    // the awaits then work on the stopped state, not on a half-closed one.
    isRunning_ = false;
    runID_.reset();
    if (auto sleep = std::move(backoffSleep_)) wake(*sleep);
    publishState(CloudLinkState::stopped());
    auto transport = std::move(activeTransport_);
    activeTransport_.reset();
    auto taken = std::move(sessions_);
    sessions_.clear();
    if (transport) {
        auto closing = transport->close(normalClosure, "stop");
        co_await std::move(closing);
    }
    // Detached sessions are still in the map, so they end here too. "stop" is not a revocation
    // reason, so their streams end without an error or a withdrawn mark. No close frame is sent
    // for each session, as the link itself is closed.
    for (auto& [session, channel] : taken) {
        auto closing = channel->remoteClosed("stop");
        co_await std::move(closing);
    }
}

asio::awaitable<void> CloudSignalingClient::setStatus(std::string line) {
    return callOn(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
        return self->setStatusOnStrand(std::move(line));
    });
}

asio::awaitable<void> CloudSignalingClient::setStatusOnStrand(std::string line) {
    // Kept even without a link, since runLoop sends it after the next connect. If the send below
    // throws, the caller gets the error but the line stays stored.
    currentStatus_ = line;
    if (!isConnected()) co_return;
    // The local pointer keeps the transport alive during the send, even if the member is emptied
    // meanwhile.
    auto transport = activeTransport_;
    auto text = CloudEnvelope::status(std::move(line)).jsonString();
    co_await transport->send(std::move(text));
}

asio::awaitable<std::shared_ptr<CloudSignalingChannel>> CloudSignalingClient::openSession(DeviceID to) {
    return callOn(strand_, [self = shared_from_this(), to]() { return self->openSessionOnStrand(to); });
}

asio::awaitable<std::shared_ptr<CloudSignalingChannel>> CloudSignalingClient::openSessionOnStrand(DeviceID to) {
    if (!isConnected()) throw CloudSignalingError::notConnected();
    if (sessions_.size() >= maxSessions) throw CloudSignalingError::tooManySessions();
    // Received envelopes carry the identifier in lower case, so the map key has to match that
    // form.
    auto session = asciiLowercased(UUID::random().uuidString());
    auto channel = CloudSignalingChannel::make(executor_, session, to, shared_from_this());
    auto text = CloudEnvelope::open(session, to, std::nullopt).jsonString();
    // Registered before the send is awaited, so an answer that arrives in the meantime finds its
    // channel.
    sessions_[session] = channel;
    auto transport = activeTransport_;
    std::exception_ptr error;
    try {
        auto sending = transport->send(std::move(text));
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    // Handled outside the catch block, because co_await is not allowed inside a handler. The
    // channel keeps the send's error as its failure, and the caller gets the same one.
    if (error) {
        removeSession(session, channel);
        auto failing = channel->fail(error);
        co_await std::move(failing);
        std::rethrow_exception(error);
    }
    // Returning means the open frame was sent, not that the peer has answered.
    co_return channel;
}

asio::awaitable<void> CloudSignalingClient::sendSignal(std::string session, DeviceID to, SignalingMessage payload) {
    return callOn(strand_, [self = shared_from_this(), session = std::move(session), to = std::move(to),
                            payload = std::move(payload)]() mutable {
        return self->sendSignalOnStrand(std::move(session), std::move(to), std::move(payload));
    });
}

asio::awaitable<void> CloudSignalingClient::sendSignalOnStrand(std::string session, DeviceID to, SignalingMessage payload) {
    if (!isConnected()) throw CloudSignalingError::notConnected();
    auto text = CloudEnvelope::signal(std::move(session), std::move(to), std::nullopt, std::move(payload)).jsonString();
    // The channel measures the same envelope before it calls; the check here holds other callers
    // of the router to the same limit.
    if (text.size() > CloudEnvelope::maxBytes) throw CloudSignalingError::overflow();
    auto transport = activeTransport_;
    co_await transport->send(std::move(text));
}

asio::awaitable<void> CloudSignalingClient::sessionClosed(std::string session, std::string reason) {
    return callOn(strand_, [self = shared_from_this(), session = std::move(session), reason = std::move(reason)]() mutable {
        return self->sessionClosedOnStrand(std::move(session), std::move(reason));
    });
}

asio::awaitable<void> CloudSignalingClient::sessionClosedOnStrand(std::string session, std::string reason) {
    // The entry goes even when there is no link; an identifier that is not in the map is ignored.
    // Without a link the server is not told, and nothing is queued for later.
    sessions_.erase(session);
    if (!isConnected()) co_return;
    auto transport = activeTransport_;
    // Channels await this call while they end, so a send that fails on a dying link must not turn
    // their closing into an error.
    try {
        auto sending = transport->send(CloudEnvelope::close(std::move(session), std::move(reason)).jsonString());
        co_await std::move(sending);
    } catch (const std::exception&) {
    }
}

}  // namespace velto
