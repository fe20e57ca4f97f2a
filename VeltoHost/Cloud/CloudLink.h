#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Cloud/CloudAuthorizationLease.h"
#include "VeltoCore/Cloud/CloudLinkState.h"
#include "VeltoCore/Cloud/CloudSignalingChannel.h"
#include "VeltoCore/Cloud/CloudSignalingClient.h"
#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Cloud/IncomingCloudSession.h"
#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Cloud/WebSocketConnector.h"
#include "VeltoCore/Identity/DeviceSigner.h"
#include "VeltoCore/Support/BootClock.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/RFC3339Date.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/App/HostCloudLink.h"
#include "VeltoHost/Cloud/CloudAccountCalls.h"

namespace velto::host {

// The host's one object for the cloud service: the stored account session and its renewal, the
// one signalling link, the admission of authorized cloud sessions into the host service with
// their ICE configuration, their authorization leases and their revalidation, sign-in and
// sign-out. Main thread only; its tasks hold it weakly and drop their work once the link
// generation has moved on.
//
// The session tables are keyed by the channel, not by the server's session identifier: a
// server that reuses an identifier for a new channel can then never make the pruning of the old
// channel drop the new one's lease, nor leave the new channel unrevoked at sign-out.
class CloudLink final : public HostCloudLink, public std::enable_shared_from_this<CloudLink> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;
    using State = CloudAccountState;
    using Channel = std::shared_ptr<CloudSignalingChannel>;

    static constexpr const char* initialStatus = "idle";
    static constexpr const char* authorizationEndedReason = "Cloud authorization ended; reconnecting";
    static constexpr const char* authorizationWarningReason =
        "Cloud authorization unavailable; access ends after 30 minutes";
    static constexpr const char* deviceKeyText =
        "Could not read this computer's device key. Unlock your keyring and try again.";
    static constexpr const char* deviceOwnedText =
        "This computer is already linked to a different Morrowglint account. Sign in with that account to continue.";
    static constexpr const char* connectionText =
        "Could not connect your Morrowglint account. Check your connection and try again.";
    static constexpr const char* signOutKeyringText =
        "Could not sign out because the saved sign-in could not be removed. Unlock your keyring and try again.";
    // The bye of a cloud session that was not admitted.
    static constexpr const char* refusalReason = "denied";
    static constexpr const char* iceRenewalReason = "ice_renewal";

    static constexpr std::chrono::seconds storedSessionLifetime{2'592'000};
    static constexpr std::chrono::seconds firstRenewalWait{60};
    static constexpr std::chrono::seconds renewalInterval{21'600};
    static constexpr std::chrono::seconds renewWithin{864'000};
    static constexpr std::chrono::seconds renewWithinWhileSessionsRun{86'400};
    // After a failed renewal the next try comes after half the time the session has left, but
    // no sooner than this and no later than the usual interval.
    static constexpr std::chrono::minutes renewalRetryFloor{5};
    static constexpr std::chrono::seconds deadlineCheckInterval{1};
    static constexpr std::chrono::seconds authorizationPassInterval{60};
    static constexpr std::chrono::milliseconds minimumPassWait{1};

    // Thrown by sign-in when the device signer cannot be had; only `signInErrorText` looks at it.
    class DeviceKeyUnavailable : public std::runtime_error {
    public:
        explicit DeviceKeyUnavailable(std::exception_ptr underlying);
        std::exception_ptr underlying;
    };

    struct Dependencies {
        // The main thread: the link, its tasks and its tables live here.
        Executor mainExecutor;
        // Where the signalling client and its channels serialise their work.
        Executor clientExecutor;
        std::shared_ptr<CloudAccountCalls> account;
        std::shared_ptr<KeyStore> sessionKeyStore;
        // This computer's device signer (the host service's); throws when the key cannot be read.
        std::function<std::shared_ptr<const DeviceSigner>()> signerSource;
        std::string hostName;
        std::shared_ptr<WebSocketConnector> connector;
        // Tells the host service which account is signed in (none when signed out).
        std::function<void(std::optional<std::string>)> publishAccountID;
        // The host service's admission of a cloud channel with its expected peer and ICE
        // configuration.
        std::function<void(Channel, DeviceID, ICEConfiguration)> admit;
        // The date leases are measured by: the wall clock taken once, moved on by the continuous
        // clock.
        std::function<SystemTime()> authorizationNow;
        // The plain wall clock (stored session expiry, admission expiry, ICE expiry).
        std::function<SystemTime()> wallClock;
        // The sleeps of the authorization tasks.
        TaskSleeper* authorizationSleep = &SystemTaskSleeper::shared();
        // The sleeps of renewal, ICE renewal and the signalling client.
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
        // The continuous clock: authorization pass timing and the signalling client.
        BootClockSource* clock = &systemBootClock();
        std::function<double()> random;
    };

    // What one renewal pass decided.
    struct RenewalOutcome {
        explicit RenewalOutcome(bool stop = false, std::optional<std::chrono::nanoseconds> retryAfter = std::nullopt)
            : stop(stop), retryAfter(retryAfter) {}
        bool stop = false;
        // Sooner than the usual interval after a failure.
        std::optional<std::chrono::nanoseconds> retryAfter;
    };

    // Uniform in [0, 1) from 53 random bits of the system's generator.
    static double systemRandom();
    // The default lease clock: `clock`'s wall-clock date advanced by the continuous clock.
    static std::function<SystemTime()> defaultAuthorizationNow(BootClockSource& clock = systemBootClock());

    static std::shared_ptr<CloudLink> make(Dependencies dependencies);
    ~CloudLink() override;
    CloudLink(const CloudLink&) = delete;
    CloudLink& operator=(const CloudLink&) = delete;

    // HostCloudLink.
    bool isAvailable() const override { return true; }
    State state() const override { return state_; }
    std::string statusLine() const override;
    bool isSigningIn() const override { return isSigningIn_; }
    bool isSigningOut() const override { return isSigningOut_; }
    std::optional<std::string> signInError() const override { return signInError_; }
    void connect() override;
    Awaitable<void> disconnect(bool revokingSessions) override;
    Awaitable<void> signOut() override;

    // Registers this computer with the result of the browser sign-in and connects.
    Awaitable<void> signIn(std::string identityToken, std::string rawNonce,
                           std::optional<std::string> authorizationCode) override;

    static std::string signInErrorText(std::exception_ptr error);

    // Observable state and tables (main thread).
    const std::optional<std::string>& accountID() const { return accountID_; }
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<CloudSignalingClient>& client() const { return client_; }
    const std::vector<Channel>& cloudChannels() const { return cloudChannels_; }
    const std::map<Channel, CloudAuthorizationLease>& authorizationLeases() const { return authorizationLeases_; }
    std::size_t iceRenewalTaskCount() const { return iceRenewalTasks_.size(); }
    bool isMonitoringAuthorization() const { return authorizationTask_ != nullptr; }
    const std::string& currentStatus() const { return currentStatus_; }
    // Every lease's state, each at its own fresh `authorizationNow()`.
    std::vector<CloudAuthorizationLease::State> leaseStates() const;

    // The steps the tasks run; public so that tests can run one at a time.
    Awaitable<void> handleLinkState(CloudLinkState linkState);
    Awaitable<void> admitIncomingSession(IncomingCloudSession session);
    Awaitable<bool> checkAuthorizationDeadline(std::uint64_t generation);
    Awaitable<void> pruneClosedChannels(std::uint64_t generation);
    Awaitable<void> revalidateAuthorizations(std::string sessionToken, std::uint64_t generation);
    Awaitable<RenewalOutcome> renewSession(std::uint64_t generation, SystemTime now);

private:
    explicit CloudLink(Dependencies dependencies);

    void setState(State state) { observers_.store(state_, std::move(state)); }
    void setAccount(std::optional<std::string> accountID);
    // Clears the stored session and the account, shows that the server ended it and ends the
    // link revoking every cloud session.
    Awaitable<void> signOutByServer();
    void startStatesTask(std::shared_ptr<CloudSignalingClient> client, std::uint64_t generation);
    void startIncomingSessionsTask(std::shared_ptr<CloudSignalingClient> client, std::uint64_t generation);
    void scheduleSessionRenewal(std::uint64_t generation);
    void startAuthorizationMonitoring(std::string sessionToken);
    void startICERenewal(const Channel& channel, const ICEConfiguration& configuration);
    Awaitable<ICEConfiguration> fetchICEConfiguration(std::string sessionToken, std::uint64_t generation);
    std::chrono::nanoseconds renewalRetryDelay(std::chrono::nanoseconds remaining) const;
    void removeChannel(const Channel& channel);

    Dependencies d_;
    SessionTokenStore sessionStore_;
    State state_ = State::signedOut();
    std::optional<std::string> accountID_;
    std::optional<std::string> signInError_;
    bool isSigningIn_ = false;
    bool isSigningOut_ = false;
    std::shared_ptr<CloudSignalingClient> client_;
    std::shared_ptr<CancellableTask> statesTask_;
    std::shared_ptr<CancellableTask> incomingSessionsTask_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<CancellableTask> authorizationDeadlineTask_;
    std::shared_ptr<CancellableTask> authorizationTask_;
    std::map<Channel, std::shared_ptr<CancellableTask>> iceRenewalTasks_;
    std::shared_ptr<CancellableTask> sessionRenewalTask_;
    std::vector<Channel> cloudChannels_;
    std::map<Channel, CloudAuthorizationLease> authorizationLeases_;
    std::string currentStatus_ = initialStatus;
    const Log log_{logsubsystem::host, "cloud"};
};

}  // namespace velto::host
