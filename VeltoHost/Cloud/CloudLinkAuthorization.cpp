// The admitted sessions' authorization: the deadline check every second, and a pass every
// minute that drops closed channels and asks the account server again about every other one.
#include "VeltoHost/Cloud/CloudLink.h"

#include <algorithm>
#include <set>

#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoHost/Cloud/CloudLinkTasks.h"

namespace velto::host {

namespace asio = boost::asio;

// States are worked out at the call, so a lease can pass to warning or expired without a new
// answer from the server.
std::vector<CloudAuthorizationLease::State> CloudLink::leaseStates() const {
    std::vector<CloudAuthorizationLease::State> states;
    states.reserve(authorizationLeases_.size());
    for (const auto& [channel, lease] : authorizationLeases_) states.push_back(lease.state(d_.authorizationNow()));
    return states;
}

// Starts two tasks for the current generation, which sessions admitted later share. One watches
// just the deadlines, so a slow server answer in the other cannot delay an expiry. Both hold the
// link weakly while they sleep; sleeper and clock are plain pointers that must outlive them.
void CloudLink::startAuthorizationMonitoring(std::string sessionToken) {
    if (authorizationTask_) return;
    const auto g = generation_;
    std::weak_ptr<CloudLink> weak = weak_from_this();
    auto* sleeper = d_.authorizationSleep;
    authorizationDeadlineTask_ = spawnLinkTask(d_.mainExecutor, [weak, g, sleeper]() -> Awaitable<void> {
        for (;;) {
            if (!co_await sleepUnlessCancelled(*sleeper, deadlineCheckInterval)) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            auto checking = self->checkAuthorizationDeadline(g);
            if (co_await std::move(checking) || co_await isCancelled()) co_return;
        }
    });
    auto* clock = d_.clock;
    authorizationTask_ = spawnLinkTask(d_.mainExecutor, [weak, g, sleeper, clock, sessionToken]() -> Awaitable<void> {
        std::chrono::nanoseconds wait = authorizationPassInterval;
        for (;;) {
            if (!co_await sleepUnlessCancelled(*sleeper, wait)) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            // Passes start a minute apart, from start to start.
            const auto started = clock->now();
            // Closed channels go first, so the server is not asked about them and their old leases
            // cannot end the link.
            auto pruning = self->pruneClosedChannels(g);
            co_await std::move(pruning);
            auto revalidating = self->revalidateAuthorizations(sessionToken, g);
            co_await std::move(revalidating);
            auto checking = self->checkAuthorizationDeadline(g);
            if (co_await std::move(checking)) co_return;
            self.reset();
            if (co_await isCancelled()) co_return;
            // A pass that took 20 seconds of the one-minute interval is followed by a wait of 40;
            // one that took 70 gives minus 10, which is raised to minimumPassWait.
            wait = std::max<std::chrono::nanoseconds>(authorizationPassInterval - (clock->now() - started),
                                                      minimumPassWait);
        }
    });
    observers_.notify();
}

// Applies the worst lease to the whole link: one denied or expired session ends the connection for
// the others too, while a warning just shows as offline. True tells the caller that monitoring for
// g is over.
CloudLink::Awaitable<bool> CloudLink::checkAuthorizationDeadline(std::uint64_t g) {
    auto self = shared_from_this();
    if (generation_ != g) co_return true;
    auto states = leaseStates();
    auto any = [&](std::initializer_list<CloudAuthorizationLease::State> wanted) {
        return std::any_of(states.begin(), states.end(), [&](auto state) {
            return std::find(wanted.begin(), wanted.end(), state) != wanted.end();
        });
    };
    using LeaseState = CloudAuthorizationLease::State;
    // Looked at before the warning, because the leases can hold both and the end must win.
    if (any({LeaseState::denied, LeaseState::expired})) {
        setState(State::offline(authorizationEndedReason));
        auto disconnecting = disconnect(true);
        co_await std::move(disconnecting);
        // Reconnected only when nothing else moved the generation meanwhile.
        if (generation_ == g + 1) connect();
        co_return true;
    }
    if (any({LeaseState::warning})) {
        setState(State::offline(authorizationWarningReason));
        co_return false;
    }
    // Takes back the offline state where a warning set it and leaves another offline reason in
    // place. The client is copied, since client_ may change while its state is read.
    if (state_ == State::offline(authorizationWarningReason) && client_) {
        auto client = client_;
        auto reading = client->currentState();
        auto linkState = co_await std::move(reading);
        if (linkState == CloudLinkState::connected() && generation_ == g) setState(State::online());
    }
    co_return false;
}

CloudLink::Awaitable<void> CloudLink::pruneClosedChannels(std::uint64_t g) {
    auto self = shared_from_this();
    std::set<Channel> closed;
    // A copy, because isOpen is awaited and the list may change under the loop. The erasing below
    // goes by channel, so sessions admitted meanwhile stay.
    auto channels = cloudChannels_;
    for (auto& channel : channels) {
        auto asking = channel->isOpen();
        if (!co_await std::move(asking)) closed.insert(channel);
    }
    // A pass that overlapped a disconnect must not touch the new link's tables.
    if (generation_ != g || closed.empty()) co_return;
    std::erase_if(cloudChannels_, [&](const Channel& channel) { return closed.contains(channel); });
    std::erase_if(authorizationLeases_, [&](const auto& entry) { return closed.contains(entry.first); });
    observers_.notify();
}

// Asks about the channels at the same time and handles the answers as they arrive, so one slow
// answer does not hold up the rest. The link may change during the waits, hence the generation
// check after each answer.
CloudLink::Awaitable<void> CloudLink::revalidateAuthorizations(std::string sessionToken, std::uint64_t g) {
    auto self = shared_from_this();
    if (generation_ != g || cloudChannels_.empty()) co_return;

    struct Answer {
        Channel channel;
        std::optional<CloudAuthorizationResponse> response;
        std::optional<AccountClientError> failure;
    };
    auto channels = cloudChannels_;
    // Room for one answer per channel is enough, as a request yields at most once; none is dropped
    // for want of space.
    auto made = BoundedStream<Answer>::make(StreamBuffering::keepOldest(channels.size()));
    auto& answers = made.first;
    auto continuation = std::move(made.second);
    std::vector<std::shared_ptr<CancellableTask>> requests;
    auto account = d_.account;
    for (auto& channel : channels) {
        requests.push_back(CancellableTask::spawn(
            d_.mainExecutor, [account, sessionToken, channel, continuation]() mutable -> Awaitable<void> {
                Answer answer{channel, std::nullopt, std::nullopt};
                try {
                    auto asking = account->authorization(sessionToken, channel->peer(), channel->session());
                    answer.response = co_await std::move(asking);
                } catch (const AccountClientError& failure) {
                    answer.failure = failure;
                } catch (const std::exception&) {
                    // Turned into an AccountClientError so the loop below still gets an answer; it
                    // is neither a 403 nor a 401, so the lease just goes on ageing.
                    answer.failure = AccountClientError::transport("Cloud authorization unavailable");
                }
                continuation.yield(std::move(answer));
            }));
    }
    continuation = {};
    auto cancelRemaining = [&requests] {
        for (auto& request : requests) request->cancel();
    };

    for (std::size_t taken = 0; taken < channels.size(); ++taken) {
        auto next = co_await answers.next(asio::use_awaitable);
        if (!next) break;
        if (generation_ != g) {
            cancelRemaining();
            co_return;
        }
        // Looked up again, since the channel may have been removed while the answer was on its
        // way; the answer is then dropped instead of making a new lease.
        auto lease = authorizationLeases_.find(next->channel);
        if (next->response) {
            if (lease != authorizationLeases_.end()) lease->second.record(*next->response, d_.authorizationNow());
        } else if (next->failure->errorCase() == AccountClientError::Case::http && next->failure->status() == 403) {
            // The denial takes effect in the deadline check below, which disconnects the link.
            if (lease != authorizationLeases_.end()) lease->second.deny();
        } else if (endsAccountSession(*next->failure)) {
            // The other requests use the same token, so their answers no longer matter.
            cancelRemaining();
            auto signingOut = signOutByServer();
            co_await std::move(signingOut);
            co_return;
        }
        // Any other failure leaves the lease ageing towards its warning and its end.
        observers_.notify();
        // Checked after each answer, so a denial is acted on before slower requests finish.
        auto checking = checkAuthorizationDeadline(g);
        if (co_await std::move(checking)) {
            cancelRemaining();
            co_return;
        }
    }
}

}  // namespace velto::host
