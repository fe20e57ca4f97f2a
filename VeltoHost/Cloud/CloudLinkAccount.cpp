// The account session: sign-in, sign-out and the renewal of the stored session's token.
#include "VeltoHost/Cloud/CloudLink.h"

#include <algorithm>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoHost/Cloud/CloudLinkTasks.h"

namespace velto::host {

namespace {

// A failure of the account session for the log, keyring statuses in the words the other
// keyring lines use.
std::string accountFailureWords(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return KeychainError::plainText(error);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Trades the identity token for an account session, stores it, then connects. Failures are
// collected in `failure` and handled further down, because a coroutine cannot await inside a catch
// block. A session the server granted but this host does not keep is signed out again at the
// server.
CloudLink::Awaitable<void> CloudLink::signIn(std::string identityToken, std::string rawNonce,
                                             std::optional<std::string> authorizationCode) {
    if (isSigningIn_ || isSigningOut_ || client_) co_return;
    auto self = shared_from_this();
    observers_.store(isSigningIn_, true);
    // signOut moves generation_, so a value other than g after a wait means this sign-in has been
    // overtaken.
    const auto g = generation_;
    observers_.store(signInError_, std::optional<std::string>());
    setState(State::signingIn());

    std::exception_ptr failure;
    std::shared_ptr<const DeviceSigner> signer;
    try {
        signer = d_.signerSource();
        if (!signer) throw std::runtime_error("no device signer");
    } catch (...) {
        failure = std::make_exception_ptr(DeviceKeyUnavailable(std::current_exception()));
    }
    std::optional<SignInResponse> response;
    if (!failure) {
        try {
            DeviceRegistration device{DeviceKind::host, d_.hostName, signer->publicKey()};
            auto signingIn = d_.account->signIn(std::move(identityToken), std::move(rawNonce),
                                                std::move(authorizationCode), std::move(device), signer);
            response = co_await std::move(signingIn);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (response && generation_ != g) {
        // Signed out or disconnected meanwhile: the session just made must not outlive this.
        try {
            auto revoking = d_.account->signOut(response->sessionToken);
            co_await std::move(revoking);
        } catch (const std::exception&) {
        }
        observers_.store(isSigningIn_, false);
        co_return;
    }
    if (response) {
        // The expiry is counted from this host's clock; renewSession later replaces it with the
        // one the server names.
        StoredSession stored{response->accountID, response->deviceID, response->sessionToken,
                             d_.wallClock() + storedSessionLifetime};
        bool saved = false;
        try {
            sessionStore_.save(stored);
            saved = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!saved) {
            // Nothing here keeps the new token: it must not stay valid on the server either.
            try {
                auto revoking = d_.account->signOut(response->sessionToken);
                co_await std::move(revoking);
            } catch (const std::exception&) {
            }
        }
    }
    if (!failure) {
        // On this path nothing was awaited since the generation check above, so the link still has
        // generation g when it connects.
        setAccount(response->accountID);
        connect();
        observers_.store(isSigningIn_, false);
        co_return;
    }
    // A sign-out may have run during the waits above and set its own state, which this failure
    // must not overwrite.
    if (generation_ == g) {
        log_.error("Sign in failed: " + accountFailureWords(failure));
        observers_.store(signInError_, std::optional<std::string>(signInErrorText(failure)));
        setState(State::signedOut());
    }
    observers_.store(isSigningIn_, false);
}

// Ends the session here first and tells the server last, so a slow or unreachable server does not
// delay the local sign-out. isSigningOut_ stays set until the server has answered or failed, and
// signIn does nothing in that time.
CloudLink::Awaitable<void> CloudLink::signOut() {
    if (isSigningOut_) co_return;
    auto self = shared_from_this();
    observers_.store(isSigningOut_, true);
    observers_.store(signInError_, std::optional<std::string>());
    // Read before the store is cleared, as the server is told with this token; if it cannot be
    // read, that last step is left out.
    std::optional<std::string> token;
    try {
        if (auto stored = sessionStore_.load()) token = stored->sessionToken;
    } catch (const std::exception&) {
    }
    try {
        // If the stored session cannot be removed, the sign-out is given up before generation_
        // moves, so an existing connection stays as it is.
        sessionStore_.clear();
    } catch (const std::exception& error) {
        log_.error("Sign out could not clear the stored session: " + KeychainError::plainText(error));
        observers_.store(signInError_, std::optional<std::string>(signOutKeyringText));
        observers_.store(isSigningOut_, false);
        co_return;
    }
    // A sign-in, admission or renewal that runs now drops its result.
    ++generation_;
    setAccount(std::nullopt);
    auto disconnecting = disconnect(true);
    co_await std::move(disconnecting);
    setState(State::signedOut());
    if (token) {
        try {
            auto telling = d_.account->signOut(*token);
            co_await std::move(telling);
        } catch (const std::exception&) {
            // Signed out here already; the server's session ends with its expiry.
        }
    }
    observers_.store(isSigningOut_, false);
}

// Starts the loop that watches the stored session's expiry for link generation g. It holds the
// link weakly while it sleeps and so does not keep it alive; the sleeper is a plain pointer and
// must outlive the task.
void CloudLink::scheduleSessionRenewal(std::uint64_t g) {
    if (sessionRenewalTask_) sessionRenewalTask_->cancel();
    std::weak_ptr<CloudLink> weak = weak_from_this();
    auto* sleeper = d_.sleeper;
    sessionRenewalTask_ = spawnLinkTask(d_.mainExecutor, [weak, g, sleeper]() -> Awaitable<void> {
        std::chrono::nanoseconds wait = firstRenewalWait;
        for (;;) {
            if (!co_await sleepUnlessCancelled(*sleeper, wait)) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            auto renewing = self->renewSession(g, self->d_.wallClock());
            auto outcome = co_await std::move(renewing);
            if (outcome.stop || co_await isCancelled()) co_return;
            wait = outcome.retryAfter.value_or(renewalInterval);
        }
    });
}

// Waits half of the time left, so retries come closer together as the expiry nears. Six hours left
// give three hours, held between renewalRetryFloor and renewalInterval; an expired session gives a
// negative half and so the floor.
std::chrono::nanoseconds CloudLink::renewalRetryDelay(std::chrono::nanoseconds remaining) const {
    return std::clamp<std::chrono::nanoseconds>(remaining / 2, renewalRetryFloor, renewalInterval);
}

// Renews the stored token when it is close enough to its expiry, then reconnects the link. The
// outcome tells the loop whether to stop and, after a failure, how soon to try again.
CloudLink::Awaitable<CloudLink::RenewalOutcome> CloudLink::renewSession(std::uint64_t g, SystemTime now) {
    auto self = shared_from_this();
    if (generation_ != g || !client_ || isSigningOut_) co_return RenewalOutcome{generation_ != g};
    std::optional<StoredSession> stored;
    try {
        stored = sessionStore_.load();
    } catch (const std::exception&) {
    }
    if (!stored) co_return RenewalOutcome{generation_ != g};
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(stored->expiresAt - now);
    if (remaining >= renewWithin) co_return RenewalOutcome{};
    // A renewal ends in a disconnect, so with sessions running it is put off until less than
    // renewWithinWhileSessionsRun is left.
    if (remaining >= renewWithinWhileSessionsRun && !cloudChannels_.empty()) co_return RenewalOutcome{};

    std::optional<SessionRefreshResponse> refreshed;
    std::optional<AccountClientError> refused;
    std::exception_ptr failure;
    try {
        auto refreshing = d_.account->refreshSession(stored->sessionToken);
        refreshed = co_await std::move(refreshing);
    } catch (const AccountClientError& error) {
        refused = error;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked before the failure is looked at: a 401 for an older link must not sign out the
    // account in use now.
    if (generation_ != g) co_return RenewalOutcome{true};
    if (!refreshed) {
        if (refused && endsAccountSession(*refused)) {
            auto signingOut = signOutByServer();
            co_await std::move(signingOut);
            co_return RenewalOutcome{true};
        }
        log_.error("Cloud sign-in renewal failed: " + accountFailureWords(failure));
        co_return RenewalOutcome{false, renewalRetryDelay(remaining)};
    }

    std::optional<StoredSession> current;
    try {
        // Read again because the store may have changed during the request; saving over a newer
        // sign-in would lose its session.
        current = sessionStore_.load();
    } catch (const std::exception&) {
    }
    // Replaced or removed by a sign-in or sign-out meanwhile.
    if (!current || current->sessionToken != stored->sessionToken) co_return RenewalOutcome{true};
    auto renewed = *current;
    renewed.sessionToken = refreshed->sessionToken;
    renewed.expiresAt = refreshed->expiresAt;
    try {
        sessionStore_.save(renewed);
    } catch (const std::exception& error) {
        if (generation_ != g) co_return RenewalOutcome{true};
        log_.error("Cloud sign-in renewal failed: " + KeychainError::plainText(error));
        co_return RenewalOutcome{false, renewalRetryDelay(remaining)};
    }
    log_.info("Cloud sign-in renewed");
    auto disconnecting = disconnect(false);
    co_await std::move(disconnecting);
    // Expects disconnect to move the generation by exactly one: from g = 7, 8 is this renewal's
    // own step, while 9 means something else moved it too and the link is left alone.
    if (generation_ == g + 1) connect();
    co_return RenewalOutcome{true};
}

}  // namespace velto::host
