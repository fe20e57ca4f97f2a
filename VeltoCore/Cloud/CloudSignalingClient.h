#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/CloudEnvelope.h"
#include "VeltoCore/Cloud/CloudLinkState.h"
#include "VeltoCore/Cloud/CloudSessionRouter.h"
#include "VeltoCore/Cloud/CloudSignalingChannel.h"
#include "VeltoCore/Cloud/IncomingCloudSession.h"
#include "VeltoCore/Cloud/ReconnectBackoff.h"
#include "VeltoCore/Cloud/WebSocketConnector.h"
#include "VeltoCore/Cloud/WebSocketTransport.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Support/BootClock.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// The host's one WebSocket link to the signalling server, carrying every cloud session. It asks
// for the account's token before each attempt, pings every heartbeat and closes a link whose
// pong does not come in time, reconnects after each loss with the backoff's delays, and stops
// for good when the server refuses the account. Server-opened sessions become channels that it
// publishes; it routes their signals both ways. Its state lives on a strand of its own; its run
// and heartbeat tasks hold it weakly and check after every wait that their run is still current.
class CloudSignalingClient final : public CloudSessionRouter, public std::enable_shared_from_this<CloudSignalingClient> {
public:
    using Executor = boost::asio::any_io_executor;
    using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

    static constexpr std::size_t maxSessions = 32;
    // What each published stream keeps for a reader that is not reading (the newest).
    static constexpr std::size_t streamBuffer = 16;

    struct Configuration {
        boost::urls::url baseURL;
        DeviceID deviceID;
        TokenProvider sessionToken;
        std::shared_ptr<WebSocketConnector> connector;
        ReconnectBackoff backoff;
        std::chrono::nanoseconds heartbeat;
        std::chrono::nanoseconds pongDeadline;
        std::function<double()> random;
        // The clock and the sleeps that keep counting through suspend; tests drive them.
        BootClockSource* clock = &systemBootClock();
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
    };

    // The clock and the sleeper must outlive the client.
    static std::shared_ptr<CloudSignalingClient> make(Executor executor, Configuration configuration);
    ~CloudSignalingClient() override;

    BoundedStream<CloudLinkState>& states() { return states_; }
    BoundedStream<std::vector<PresenceEntry>>& presence() { return presence_; }
    BoundedStream<IncomingCloudSession>& incomingSessions() { return incomingSessions_; }

    boost::asio::awaitable<CloudLinkState> currentState();

    // Begins a run unless one is active; returns at once.
    void start();
    // Ends the run, the link and every session.
    boost::asio::awaitable<void> stop();
    // Keeps the host's status line and sends it now when connected (and after every connect).
    boost::asio::awaitable<void> setStatus(std::string line);

    // Opens a session towards a peer device.
    boost::asio::awaitable<std::shared_ptr<CloudSignalingChannel>> openSession(DeviceID to);
    boost::asio::awaitable<void> sendSignal(std::string session, DeviceID to, SignalingMessage payload) override;
    boost::asio::awaitable<void> sessionClosed(std::string session, std::string reason) override;

    // The WebSocket address below the base address ("wss" for "https", path "v1/ws"); nothing
    // when none can be formed. Only "https" (in any case) is accepted: a token never travels in
    // clear text.
    static std::optional<boost::urls::url> webSocketURL(const boost::urls::url& baseURL);

    // The number of live sessions, for tests and diagnostics.
    boost::asio::awaitable<std::size_t> sessionCount();

private:
    struct Sleep;
    struct Heartbeat;

    CloudSignalingClient(Executor executor, Configuration configuration);

    // On the strand.
    void begin();
    static boost::asio::awaitable<void> runLoop(std::weak_ptr<CloudSignalingClient> weak, UUID run);
    static boost::asio::awaitable<void> receiveLoop(std::weak_ptr<CloudSignalingClient> weak, UUID run,
                                                    std::shared_ptr<WebSocketTransport> transport);
    static boost::asio::awaitable<void> heartbeatLoop(std::weak_ptr<CloudSignalingClient> weak,
                                                      std::shared_ptr<Heartbeat> heartbeat,
                                                      std::shared_ptr<WebSocketTransport> transport);
    static boost::asio::awaitable<void> reconnectionWait(std::weak_ptr<CloudSignalingClient> weak, UUID run);
    bool runIsCurrent(const UUID& run) const { return isRunning_ && runID_ == run; }
    void publishState(CloudLinkState state);
    boost::asio::awaitable<void> unauthorizedStep(UUID run);
    boost::asio::awaitable<void> dispatch(CloudEnvelope envelope, std::shared_ptr<WebSocketTransport> transport);
    boost::asio::awaitable<void> receivedOpen(const CloudEnvelope::Open& open, std::shared_ptr<WebSocketTransport> transport);
    boost::asio::awaitable<void> receivedSignal(CloudEnvelope::Signal signal);
    boost::asio::awaitable<void> receivedClose(const CloudEnvelope::Close& close);
    boost::asio::awaitable<void> receivedError(const CloudEnvelope::Error& error);
    boost::asio::awaitable<void> transportLost(UUID run);
    boost::asio::awaitable<void> stopOnStrand();
    boost::asio::awaitable<void> setStatusOnStrand(std::string line);
    boost::asio::awaitable<std::shared_ptr<CloudSignalingChannel>> openSessionOnStrand(DeviceID to);
    boost::asio::awaitable<void> sendSignalOnStrand(std::string session, DeviceID to, SignalingMessage payload);
    boost::asio::awaitable<void> sessionClosedOnStrand(std::string session, std::string reason);
    bool isConnected() const { return currentState_ == CloudLinkState::connected() && activeTransport_; }
    // A sleep on the injected sleeper that `wake` ends early; true when its time passed.
    boost::asio::awaitable<bool> sleepFor(std::chrono::nanoseconds duration, std::shared_ptr<Sleep> sleep);
    static void wake(Sleep& sleep);
    void removeSession(const std::string& session, const std::shared_ptr<CloudSignalingChannel>& channel);

    Executor executor_;
    boost::asio::strand<Executor> strand_;
    BoundedStream<CloudLinkState> states_;
    BoundedStream<std::vector<PresenceEntry>> presence_;
    BoundedStream<IncomingCloudSession> incomingSessions_;
    BoundedStream<CloudLinkState>::Continuation stateContinuation_;
    BoundedStream<std::vector<PresenceEntry>>::Continuation presenceContinuation_;
    BoundedStream<IncomingCloudSession>::Continuation incomingSessionsContinuation_;
    CloudLinkState currentState_ = CloudLinkState::stopped();
    const boost::urls::url baseURL_;
    const DeviceID deviceID_;
    TokenProvider sessionTokenProvider_;
    std::shared_ptr<WebSocketConnector> connector_;
    ReconnectBackoff backoff_;
    const std::chrono::nanoseconds heartbeat_;
    const std::chrono::nanoseconds pongDeadline_;
    std::function<double()> random_;
    BootClockSource& clock_;
    TaskSleeper& sleeper_;
    bool isRunning_ = false;
    std::optional<UUID> runID_;
    std::shared_ptr<Sleep> backoffSleep_;  // the current run's reconnection wait
    std::shared_ptr<Heartbeat> heartbeatTask_;  // of the current connection
    std::shared_ptr<WebSocketTransport> activeTransport_;
    std::map<std::string, std::shared_ptr<CloudSignalingChannel>> sessions_;
    std::optional<std::string> currentStatus_;
    std::optional<BootClock::time_point> lastPongReceivedAt_;
    Log log_{logsubsystem::core, "cloud"};
};

}  // namespace velto
