// The cloud link's life: its state, connecting and disconnecting the signalling link, the
// handling of the link's states, the hand-off of incoming sessions and the account line.
#include "VeltoHost/Cloud/CloudLink.h"

#include <random>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/CloudAuthorizationClock.h"
#include "VeltoHost/Cloud/CloudLinkTasks.h"

namespace velto::host {

namespace asio = boost::asio;

CloudLink::DeviceKeyUnavailable::DeviceKeyUnavailable(std::exception_ptr underlying)
    : std::runtime_error("device key unavailable"), underlying(std::move(underlying)) {}

// Dropping 11 of 64 bits leaves 53, as many as a double holds exactly. Scaled by 2^-53, a shifted
// value of 2^52 gives 0.5 and the largest stays just below 1. Each thread has its own generator,
// so no lock is needed.
double CloudLink::systemRandom() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::function<SystemTime()> CloudLink::defaultAuthorizationNow(BootClockSource& clock) {
    // Both clocks are read together here, once, as the pair that later readings are measured
    // against. The returned function keeps `clock` by reference, so the source must outlive it.
    CloudAuthorizationClock taken{std::chrono::system_clock::now(), clock.now()};
    return [taken, &clock] { return taken.now(clock.now()); };
}

std::shared_ptr<CloudLink> CloudLink::make(Dependencies dependencies) {
    return std::shared_ptr<CloudLink>(new CloudLink(std::move(dependencies)));
}

// sessionStore_ reads d_, not the moved-from parameter, which works because d_ is declared first.
// The defaults below let later code call these four functions without a check; the lease clock's
// default needs a non-null `clock`.
CloudLink::CloudLink(Dependencies dependencies)
    : d_(std::move(dependencies)), sessionStore_(d_.sessionKeyStore) {
    if (!d_.random) d_.random = systemRandom;
    if (!d_.authorizationNow) d_.authorizationNow = defaultAuthorizationNow(*d_.clock);
    if (!d_.wallClock) d_.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!d_.publishAccountID) d_.publishAccountID = [](std::optional<std::string>) {};
}

CloudLink::~CloudLink() {
    // Tasks hold the link weakly; what still waits ends at its next check.
    for (auto* task : {&statesTask_, &incomingSessionsTask_, &sessionRenewalTask_, &authorizationDeadlineTask_,
                       &authorizationTask_}) {
        if (*task) (*task)->cancel();
    }
    for (auto& [channel, task] : iceRenewalTasks_) task->cancel();
}

void CloudLink::setAccount(std::optional<std::string> accountID) {
    observers_.store(accountID_, accountID);
    d_.publishAccountID(std::move(accountID));
}

// A running sign-out hides the state below it. The offline line carries the reason given by
// handleLinkState, such as "offline (retrying)".
std::string CloudLink::statusLine() const {
    if (isSigningOut_) return "Account: signing out\u2026";
    switch (state_.kind) {
        case State::Case::signedOut: return "Account: signed out";
        case State::Case::signingIn: return "Account: signing in\u2026";
        case State::Case::connecting: return "Account: connecting\u2026";
        case State::Case::online: return "Account: signed in \u00b7 online";
        case State::Case::signedOutByServer: return "Account: signed out by server";
        case State::Case::offline: return "Account: signed in \u00b7 offline (" + state_.reason + ")";
    }
    return "Account: signed out";
}

// Rethrows the error to sort it by type. A null error, an account failure other than an owned
// device, and everything unknown fall through to the connection text.
std::string CloudLink::signInErrorText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const DeviceKeyUnavailable&) {
        return deviceKeyText;
    } catch (const AccountClientError& failure) {
        if (failure.isDeviceOwned()) return deviceOwnedText;
    } catch (...) {
    }
    return connectionText;
}

void CloudLink::connect() {
    // An existing client makes this a no-op, so taking up a newly stored session needs a
    // disconnect first.
    if (client_ || isSigningOut_) return;
    std::optional<StoredSession> stored;
    try {
        stored = sessionStore_.load();
    } catch (const std::exception&) {
        // An unreadable item counts as no account session.
    }
    if (!stored) {
        setAccount(std::nullopt);
        setState(State::signedOut());
        return;
    }
    // The tasks started below carry this number and stop once it is out of date. Connect gives 1,
    // disconnect 2 and the next connect 3, so a loop left over from 1 cannot act on the new link.
    const auto g = ++generation_;
    setAccount(stored->accountID);
    setState(State::connecting());

    // The token coroutine reads `token` from its lambda object, not from its own frame, so that
    // object must live as long as a call of it runs.
    CloudSignalingClient::Configuration configuration{
        d_.account->baseURL(),
        stored->deviceID,
        // A renewed token takes effect through a reconnect.
        [token = stored->sessionToken]() -> Awaitable<std::optional<std::string>> { co_return token; },
        d_.connector,
        ReconnectBackoff(std::chrono::seconds(1), std::chrono::seconds(60), 0.2, std::chrono::seconds(30)),
        std::chrono::seconds(25),
        std::chrono::seconds(10),
        d_.random,
        d_.clock,
        d_.sleeper};
    auto client = CloudSignalingClient::make(d_.clientExecutor, std::move(configuration));
    client_ = client;
    // client_ is set and both readers are set up before start(), so the first link state has a
    // reader, and handling "connected" finds the client to send the status through.
    startStatesTask(client, g);
    startIncomingSessionsTask(client, g);
    client->start();
    scheduleSessionRenewal(g);
    observers_.notify();
}

CloudLink::Awaitable<void> CloudLink::disconnect(bool revokingSessions) {
    auto self = shared_from_this();
    // Every field changes before the first wait: what runs meanwhile sees an empty link.
    ++generation_;
    for (auto* task : {&sessionRenewalTask_, &authorizationDeadlineTask_, &authorizationTask_}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    for (auto& [channel, task] : iceRenewalTasks_) task->cancel();
    iceRenewalTasks_.clear();
    // The channels and the client move into locals, which keep them alive over the waits below. A
    // second disconnect meanwhile finds none of them to close again, and a connect can fill the
    // fields anew without this call touching its link.
    auto channels = std::exchange(cloudChannels_, {});
    authorizationLeases_.clear();
    // An unauthorized state leads here from inside statesTask_, so that loop cancels its own task;
    // the raised generation also ends it at its next check.
    for (auto* task : {&statesTask_, &incomingSessionsTask_}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    auto client = std::exchange(client_, nullptr);
    observers_.notify();

    for (auto& channel : channels) {
        // Revocation comes before close, while the channel has not yet been closed from here. The
        // channels are handled one after another, and the client is stopped last, after their
        // final messages.
        if (revokingSessions) {
            auto revoke = channel->revokeAuthorization();
            co_await std::move(revoke);
        }
        auto close = channel->close();
        co_await std::move(close);
    }
    if (client) {
        auto stop = client->stop();
        co_await std::move(stop);
    }
}

CloudLink::Awaitable<void> CloudLink::signOutByServer() {
    auto self = shared_from_this();
    try {
        sessionStore_.clear();
    } catch (const std::exception&) {
        // The server has ended the session whatever the keyring says.
    }
    // Account and state change before the waits of disconnect, so observers need not wait for the
    // channels to close.
    setAccount(std::nullopt);
    setState(State::signedOutByServer());
    auto disconnecting = disconnect(true);
    co_await std::move(disconnecting);
}

CloudLink::Awaitable<void> CloudLink::handleLinkState(CloudLinkState linkState) {
    auto self = shared_from_this();
    switch (linkState.state) {
        case CloudLinkState::Case::connecting: setState(State::connecting()); break;
        case CloudLinkState::Case::connected: {
            setState(State::online());
            // The local reference keeps the client alive over the wait, during which a disconnect
            // may empty client_. A failed send leaves the state online.
            if (auto client = client_) {
                try {
                    auto sending = client->setStatus(currentStatus_);
                    co_await std::move(sending);
                } catch (const std::exception&) {
                    // Sent again at the next connect.
                }
            }
            break;
        }
        case CloudLinkState::Case::backingOff: setState(State::offline("retrying")); break;
        case CloudLinkState::Case::stopped:
            // A stop that follows a sign-out must not replace the signed-out state with "offline",
            // which would show the account as still signed in.
            if (state_.kind != State::Case::signedOut && state_.kind != State::Case::signedOutByServer) {
                setState(State::offline("disconnected"));
            }
            break;
        // Unlike backing off, this is final: the stored session is cleared and the cloud sessions
        // are revoked.
        case CloudLinkState::Case::unauthorized: {
            auto signingOut = signOutByServer();
            co_await std::move(signingOut);
            break;
        }
    }
}

void CloudLink::startStatesTask(std::shared_ptr<CloudSignalingClient> client, std::uint64_t g) {
    // The task owns the client but not the link. `self` lives for one round of the loop, so
    // waiting for the next state does not keep the link alive. An empty `next` means that the
    // stream has ended.
    std::weak_ptr<CloudLink> weak = weak_from_this();
    statesTask_ = spawnLinkTask(d_.mainExecutor, [weak, client, g]() -> Awaitable<void> {
        for (;;) {
            auto next = co_await client->states().next(asio::use_awaitable);
            if (!next || co_await isCancelled()) co_return;
            auto self = weak.lock();
            if (!self || self->generation_ != g) co_return;
            auto handling = self->handleLinkState(*next);
            co_await std::move(handling);
        }
    });
}

void CloudLink::startIncomingSessionsTask(std::shared_ptr<CloudSignalingClient> client, std::uint64_t g) {
    std::weak_ptr<CloudLink> weak = weak_from_this();
    // Runs apart from the states task, so a slow admission does not hold back link states such as
    // unauthorized.
    incomingSessionsTask_ = spawnLinkTask(d_.mainExecutor, [weak, client, g]() -> Awaitable<void> {
        for (;;) {
            auto next = co_await client->incomingSessions().next(asio::use_awaitable);
            if (!next || co_await isCancelled()) co_return;
            auto self = weak.lock();
            // Dropped unhandled: nothing is sent on its channel.
            if (!self || self->generation_ != g) co_return;
            // One at a time, in arrival order.
            auto admission = self->admitIncomingSession(std::move(*next));
            co_await std::move(admission);
        }
    });
}

}  // namespace velto::host
