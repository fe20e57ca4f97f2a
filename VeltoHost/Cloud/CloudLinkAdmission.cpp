// Incoming cloud sessions: the account server's authorization of the peer, the admission lease,
// the ICE configuration with its relay fallback, the hand-off to the host service and the
// session's ICE renewal.
#include "VeltoHost/Cloud/CloudLink.h"

#include <algorithm>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoHost/Cloud/CloudLinkTasks.h"

namespace velto::host {

namespace {

// A wait outlived the link generation it began under.
struct AdmissionCancelled : std::runtime_error {
    AdmissionCancelled() : std::runtime_error("cancelled: the cloud link changed while the session was admitted") {}
};

// The configuration must not need renewing the moment the session starts.
struct ICEConfigurationRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool failureEndsAccountSession(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AccountClientError& failure) {
        return endsAccountSession(failure);
    } catch (...) {
    }
    return false;
}

}  // namespace

// Runs the checks in order and leaves by a throw at the first that fails; the refusal follows the
// try block, since a coroutine cannot await in a handler. The generation is compared after the
// waits, so a session begun under an older link does not enter the new link's tables.
CloudLink::Awaitable<void> CloudLink::admitIncomingSession(IncomingCloudSession incoming) {
    auto self = shared_from_this();
    const auto g = generation_;
    auto channel = incoming.channel;
    std::exception_ptr failure;
    try {
        auto stored = sessionStore_.load();
        // A missing stored session counts as a refused token, so the failure path below signs the
        // account out as well.
        if (!stored) throw AccountClientError::unauthorized();
        const auto token = stored->sessionToken;
        auto asking = d_.account->authorization(token, incoming.from, channel->session());
        auto response = co_await std::move(asking);
        if (generation_ != g) throw AdmissionCancelled();

        CloudAuthorizationLease lease;
        lease.record(response, d_.authorizationNow());
        // An active lease is required: one that starts out in warning is refused like a denied
        // one.
        if (lease.state(d_.authorizationNow()) != CloudAuthorizationLease::State::active) {
            throw AccountClientError::http(403, "peer_authorization");
        }
        auto fetching = fetchICEConfiguration(token, g);
        auto configuration = co_await std::move(fetching);
        // The clock is read anew, because the admission may have run out while the configuration
        // was fetched. An admission that expires exactly now is already too late.
        const auto now = d_.wallClock();
        if (generation_ != g || !(response.admissionExpiresAt > now)) throw AdmissionCancelled();
        if (auto problem = configuration.admissionProblem(now)) throw ICEConfigurationRefused(*problem);

        authorizationLeases_[channel] = lease;
        cloudChannels_.push_back(channel);
        observers_.notify();
        // A refusal there is carried out on the channel; its entries leave with the next pruning.
        d_.admit(channel, incoming.from, configuration);
        startAuthorizationMonitoring(token);
        startICERenewal(channel, configuration);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // After a generation change a 401 says nothing about the present session, so it must not sign
    // that one out.
    if (generation_ == g && failureEndsAccountSession(failure)) {
        auto signingOut = signOutByServer();
        co_await std::move(signingOut);
    }
    log_.error("Cloud session " + peerTextExcerpt(channel->session()) + " was not admitted: " + describeFailure(failure));
    try {
        auto bye = channel->send(SignalingMessage::bye(refusalReason));
        co_await std::move(bye);
    } catch (const std::exception&) {
        // The channel may be gone already; it is closed below either way.
    }
    auto close = channel->close();
    co_await std::move(close);
}

// Asks for a configuration with relay first and falls back to one without it on HTTP 403 or 503; a
// 500, for example, goes on to the caller. The second request sits after the catch block, where it
// can be awaited.
CloudLink::Awaitable<ICEConfiguration> CloudLink::fetchICEConfiguration(std::string sessionToken, std::uint64_t g) {
    auto self = shared_from_this();
    bool withoutRelay = false;
    try {
        auto relayed = d_.account->iceConfiguration(sessionToken, true);
        auto configuration = co_await std::move(relayed);
        co_return configuration;
    } catch (const AccountClientError& failure) {
        if (failure.errorCase() != AccountClientError::Case::http ||
            (failure.status() != 403 && failure.status() != 503)) {
            throw;
        }
        withoutRelay = true;
    }
    // The caller checks the generation once it has an answer; this check saves a second request
    // for a link that has changed.
    if (withoutRelay && generation_ != g) throw AdmissionCancelled();
    auto direct = d_.account->iceConfiguration(sessionToken, false);
    auto configuration = co_await std::move(direct);
    co_return configuration;
}

// Renews by ending: when the configuration comes due, the channel gets a bye with iceRenewalReason
// and is closed. The task holds the channel itself but the link weakly, so a bye and close already
// begun can finish without the link.
void CloudLink::startICERenewal(const Channel& channel, const ICEConfiguration& configuration) {
    auto delay = configuration.renewalDelay(d_.wallClock());
    if (!delay) return;
    std::weak_ptr<CloudLink> weak = weak_from_this();
    // A time already past, such as minus three seconds, becomes no wait.
    auto wait = std::max(*delay, std::chrono::nanoseconds(0));
    auto* sleeper = d_.sleeper;
    iceRenewalTasks_[channel] = spawnLinkTask(d_.mainExecutor, [weak, channel, wait, sleeper]() -> Awaitable<void> {
        // Cancelled while waiting: nothing to clean up.
        if (!co_await sleepUnlessCancelled(*sleeper, wait) || co_await isCancelled()) co_return;
        try {
            auto bye = channel->send(SignalingMessage::bye(iceRenewalReason));
            co_await std::move(bye);
        } catch (const std::exception&) {
        }
        auto close = channel->close();
        co_await std::move(close);
        if (auto self = weak.lock()) {
            self->iceRenewalTasks_.erase(channel);
            self->removeChannel(channel);
        }
    });
    observers_.notify();
}

// Takes the channel out of both tables together, so that leaseStates does not go on judging a
// session that has ended. A channel found in neither is no error.
void CloudLink::removeChannel(const Channel& channel) {
    std::erase(cloudChannels_, channel);
    authorizationLeases_.erase(channel);
    observers_.notify();
}

}  // namespace velto::host
