#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceSigner.h"
#include "VeltoCore/Identity/KeyStore.h"
#include "VeltoCore/Pairing/PairStore.h"
#include "VeltoCore/Pairing/PairedDevice.h"
#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoCore/Session/SignalingChannel.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskCompletion.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/ScreenBitrateCaps.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Diagnostics/HostDiagnostics.h"
#include "VeltoHost/Input/EventPoster.h"
#include "VeltoHost/Pairing/PairingSlots.h"
#include "VeltoHost/Pairing/PairingThrottle.h"
#include "VeltoHost/Pairing/PairingWindowPresenting.h"
#include "VeltoHost/Pairing/PreAuthSources.h"
#include "VeltoHost/Pairing/SpentOffers.h"
#include "VeltoHost/Session/ControllingSlot.h"
#include "VeltoHost/Session/HostSessionCoordinator.h"
#include "VeltoHost/Service/KeyStoreUnlockWaiting.h"
#include "VeltoHost/Settings/HostLANPortStoring.h"
#include "VeltoHost/Settings/HostQualityMode.h"
#include "VeltoHost/System/HostSystemEventSource.h"

namespace velto {
class LANListener;
class ServiceAdvertiser;
}

namespace velto::host {

// The host's central main-thread object: binds the local-network listener, admits or refuses
// every signalling channel (local or cloud), runs one session per admitted channel, forwards
// system events to the sessions, holds what all sessions share and runs the menu's actions.
//
// Every member runs on the main executor. The awaitable operations may be awaited from any
// executor: they move onto the main executor first. Background tasks hold the service weakly.
class HostService : public std::enable_shared_from_this<HostService> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    static constexpr int maxSessions = 4;
    static constexpr auto preAuthDeadline = std::chrono::seconds(30);
    static constexpr auto helloDeadline = std::chrono::seconds(5);
    // Local connections not yet connected, from all addresses together, that anyone may hold:
    // the last of the `maxSessions` is kept for a device paired earlier.
    static constexpr std::size_t maxOpenUnauthenticated = maxSessions - 1;
    static constexpr auto approvalTimeout = std::chrono::seconds(120);
    // Polite refusals in progress; past this a refused channel is closed without a bye.
    static constexpr int maxRefusals = 8;
    static constexpr auto refusalDeadline = std::chrono::seconds(5);
    // Local connections that found every place taken are read up to their hello, so that a
    // paired device can take the place of a stranger: this many at once (past that the one of
    // the busiest neighbourhood that waited longest is closed), each for this long.
    static constexpr std::size_t waitingRoomCapacity = 64;
    static constexpr auto waitingRoomDeadline = std::chrono::seconds(3);
    // A hello is public: one that names a paired device is acknowledged and the connection has
    // this long to send the offer signed with that device's key before it takes anyone's
    // place. Replayed hellos never sign, so they take nothing but these rooms: this many at
    // once, so many from one address.
    // Full, the room gives up the connection of the busiest neighbourhood (and in it, of the
    // address holding most) that waited longest: a real device signs within moments of its
    // helloAck, a replayer never does.
    static constexpr std::size_t provingCapacity = 64;
    static constexpr std::size_t provingPerAddress = 2;
    static constexpr auto provingDeadline = std::chrono::seconds(5);
    // One answered this recently is kept while the room holds older ones.
    static constexpr auto provingGrace = std::chrono::milliseconds(500);
    // A signed offer proves a pairing once: a copy of one already used proves nothing. A fresh
    // one that finds every place held by sessions whose place is their own waits for the next
    // place, ahead of every connection that has not proven a pairing: so many at once, each at
    // most as long as a session may take to get connected.
    static constexpr std::size_t provenWaitingCapacity = maxSessions;
    // (A place held by a session not connected is free by the end of its pre-authentication
    // deadline, and of its teardown.)
    static constexpr auto provenWaitDeadline = preAuthDeadline + std::chrono::seconds(5);
    // A proven session whose peer connection is not up this long after its proof gives way to
    // a newer proof of the same device (a real client is up within about a second).
    static constexpr auto provenUpDeadline = HostSessionCoordinator::defaultProvenUpDeadline;
    // A refused connection is read on after its bye until the client closes, so that the bye
    // is not lost to a reset: at most this long, and so many at once (past that, closed).
    static constexpr auto byeDeliveryDeadline = std::chrono::seconds(2);
    static constexpr int maxClosingAfterBye = 64;
    // A client may send its candidates before its offer: so many are kept for the session.
    static constexpr std::size_t provingCandidates = 32;
    // Refusals past the first are counted and summed up in one line at most this often.
    static constexpr auto refusalSummaryInterval = std::chrono::seconds(10);
    static constexpr int savedPortTries = 8;
    static constexpr auto savedPortRetryDelay = std::chrono::milliseconds(250);
    // How long quit and a pairing removal wait for the sessions' teardown at most; below the
    // application's whole shut-down deadline.
    static constexpr auto teardownCap = std::chrono::seconds(4);
    static constexpr bool preferSecureEnclave = true;

    // Starts one listener and gives its bound port.
    using StartListener = std::function<Awaitable<std::uint16_t>(std::shared_ptr<LANListener>)>;
    // Makes a session's WebRTC peer; throws when the stack refuses the configuration.
    using MakePeer = std::function<std::shared_ptr<transport::WebRTCPeer>(const ICEConfiguration&, ScreenBitrateCaps)>;

    struct Dependencies {
        std::string hostName;
        std::string serviceName;
        std::shared_ptr<KeyStore> keyStore;
        std::shared_ptr<PairStore> pairStore;
        std::shared_ptr<DisplaySleepGuard> sleepGuard;
        std::shared_ptr<EventPoster> eventPoster;
        std::shared_ptr<PairingWindowPresenting> pairingPresenter;
        std::shared_ptr<PairingThrottle> pairingThrottle;
        std::shared_ptr<ControllingSlot> controllingSlot;
        std::shared_ptr<HostLANPortStoring> lanPortStore;
        // Publishes the DNS-SD service of each listener; none advertises nothing.
        std::shared_ptr<ServiceAdvertiser> advertiser;
        // None: system events reach no session.
        std::shared_ptr<HostSystemEventSource> systemEvents;
        // Copied into every new session; the default never allows a curtain.
        PrivacyCurtainEnvironment privacyCurtain;
        // The desktop's clipboard for every session; none: sessions share no clipboard.
        std::shared_ptr<ClipboardBackend> clipboardBackend;
        // Makes the object of every share or restore, on the main thread; none: the sessions'
        // default (per-device store, no chooser or alert).
        std::function<std::shared_ptr<HostFileAuthorization>()> fileAuthorizationFactory;
        // Where received files are shown; none: nowhere.
        std::shared_ptr<FileViewer> fileViewer;
        CaptureFactory captureFactory;
        // The main thread.
        Executor mainExecutor;
        // Where sessions, peers, the listener and refusals run.
        Executor sessionExecutor;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
        // Empty: the defaults (the listener's own start; a real answering peer).
        StartListener startListener;
        MakePeer makePeer;
        // With a locked key store at start, none running, or none with a default place for a
        // new key, the start waits on this and then listens; none: it gives up, not listening.
        std::shared_ptr<KeyStoreUnlockWaiting> keyStoreUnlock;
        // Told why nothing listens, in the user's words: why the start waits, or why it gave up;
        // none once it waits no more.
        std::function<void(std::optional<std::string>)> reportStartWait;
    };

    // Why nothing listens, as the user reads it.
    static constexpr std::string_view keyringLockedWait =
        "Waiting for your login keyring to be unlocked: nearby connections start once it is.";
    static constexpr std::string_view secretServiceMissingWait =
        "Waiting for a keyring: no Secret Service (such as GNOME Keyring or KeePassXC) is running. Nearby "
        "connections start once one runs.";
    static constexpr std::string_view keyringNoDefaultWait =
        "Waiting for a default keyring: your keyring has none to keep this computer\u2019s device key in. Create "
        "a keyring or set one as the default (for example in Passwords and Keys); nearby connections start once "
        "there is one.";
    static constexpr std::string_view keyringUnreadable =
        "Could not read this computer\u2019s device key from your keyring, so nearby connections did not start. "
        "Check your keyring, then quit and reopen Morrowglint Host.";
    static constexpr std::string_view listenerFailed =
        "Nearby connections could not start: no network port could be opened. Quit and reopen Morrowglint Host "
        "to try again.";
    static constexpr std::string_view listenerEnded =
        "Nearby connections stopped: the network port closed. Quit and reopen Morrowglint Host to listen again.";

    static std::shared_ptr<HostService> make(Dependencies dependencies);
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;
    ~HostService();

    // Lifecycle.
    // The host's signer, loaded once from the key store; throws the store's or key's error and
    // tries again at the next call.
    std::shared_ptr<const DeviceSigner> hostSigner();
    // Binds the listener on the saved port (retrying a busy one) and starts accepting; never
    // throws. Returns at once while a start runs or the service listens.
    Awaitable<void> start();
    // Stops listening, cancels every session and waits until each has ended its teardown
    // (curtain down, bye sent, capture and peer stopped, inhibitors and slots released), then
    // releases the display-sleep guard. True when every session ended; false when
    // `teardownCap` passed first: those sessions still run on the main and session executors,
    // so the caller must keep both (and what they use) alive, or leave the process without
    // destroying them, after putting back what a curtain took (the gamma).
    Awaitable<bool> stop();
    // From the start of the ordered end on: every new channel, and every connection still
    // waiting for a place, is closed without a session. `stop()` does it first too; a later
    // `start()` admits again.
    void closeAdmission();

    // Admission: every new signalling channel, local (no expected peer, no ICE configuration)
    // or cloud. Main thread, never waits.
    void admit(std::shared_ptr<SignalingChannel> channel, std::optional<DeviceID> expectedPeer = std::nullopt,
               std::optional<ICEConfiguration> iceConfiguration = std::nullopt);

    // Actions of the menu, the updater and the cloud link.
    Awaitable<void> sendClipboardToSessions();
    Awaitable<void> shareFolderWithSessions();
    Awaitable<void> restoreSharedFolders();
    Awaitable<void> revealReceivedFiles();
    // Emergency-stops every live session and waits (up to `teardownCap`) until they ended; then
    // forgets the device. When some session is still ending, nothing is forgotten and
    // `pairingError` says to try again.
    Awaitable<void> removePairing(DeviceID deviceID);
    void reloadPairedDevices();
    // True, and new channels are closed from now on, only while no session is live.
    bool prepareForUpdateInstallation();
    void setClipboardReceiveEnabled(bool enabled);
    void setQualityMode(HostQualityMode mode);
    void setAccountID(std::optional<std::string> accountID);
    void setUpdatesInstalling(bool installing);
    // After the host user changed the privacy-curtain setting: every live session whose
    // curtain the setting no longer allows stops it, one session after the other.
    Awaitable<void> stopCurtainsIfDisabled();

    // Observable state (main thread).
    bool isListening() const { return isListening_; }
    bool isStarting() const { return isStarting_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& serviceName() const { return serviceName_; }
    std::optional<std::uint16_t> port() const { return port_; }
    // The name under which the local network sees the host now; none while it is not
    // advertised (no avahi-daemon, not yet registered), when devices must connect by address.
    const std::optional<std::string>& advertisedName() const { return advertisedName_; }
    const std::vector<std::shared_ptr<HostSessionCoordinator>>& sessions() const { return sessions_; }
    const std::optional<std::string>& accountID() const { return accountID_; }
    HostQualityMode qualityMode() const { return qualityMode_; }
    bool clipboardReceiveEnabled() const { return clipboardReceiveEnabled_; }
    const std::vector<PairedDevice>& pairedDevices() const { return pairedDevices_; }
    const std::optional<std::string>& pairingError() const { return pairingError_; }
    // Why the paired devices cannot be read (the file and the cause), as of the last reload;
    // none when they can.
    const std::optional<std::string>& pairedDevicesUnreadable() const { return pairedDevicesUnreadable_; }
    // Why a new pairing could not be kept, as of the last reload (sessions refuse to pair
    // meanwhile); none when it could.
    const std::optional<std::string>& pairingsUnsaveable() const { return pairingsUnsaveable_; }
    bool removingPairing() const { return removingPairing_; }
    bool updatesInstalling() const { return updatesInstalling_; }
    int refusals() const { return refusals_; }
    // Refused connections read on until their bye is delivered.
    int closingAfterBye() const { return closingAfterBye_; }
    std::size_t waitingConnections() const { return waiting_.size(); }
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<HostDiagnostics>& diagnostics() const { return diagnostics_; }
    const std::shared_ptr<PairingSlots>& pairingSlots() const { return pairingSlots_; }
    const std::shared_ptr<PreAuthSources>& preAuthSources() const { return preAuthSources_; }
    const std::shared_ptr<SpentOffers>& spentOffers() const { return spentOffers_; }
    const std::shared_ptr<LANListener>& listener() const { return listener_; }

    // Told after an observable value changed; an equal value tells nobody, `sessions` tells on
    // every change.
    int addObserver(std::function<void()> observer);
    void removeObserver(int token);

private:
    // A task the service cancels and waits for; its end is seen on the main thread.
    struct Task {
        std::shared_ptr<CancellableTask> task;
        bool ended = false;
        std::vector<std::function<void()>> onEnd;
        void finish();
        void cancel() const;
    };
    struct Bound {
        std::shared_ptr<LANListener> listener;
        std::uint16_t port;
    };

    explicit HostService(Dependencies dependencies);

    // Lifecycle steps (HostService.cpp, HostServiceListening.cpp).
    Awaitable<void> startOnMain();
    // Why the signer could not be had, for the log: a keyring failure in words.
    static std::string keyFailureText(const std::exception& error);
    // The host signer; with a locked key store and a way to wait, tries again after each unlock.
    // None when it cannot be had or the start was superseded meanwhile (logged).
    Awaitable<std::shared_ptr<const DeviceSigner>> signerOnceUnlocked(std::uint64_t generation);
    // Tells why nothing listens, or none; a reason equal to the last one told is not told again.
    void reportStart(std::optional<std::string> reason);
    // Main thread: the advertisement of the listener of `generation` is seen, or no longer.
    void advertisementChanged(std::uint64_t generation, std::optional<std::string> instanceName);
    Awaitable<bool> stopOnMain();
    Awaitable<std::optional<Bound>> bindListener(std::map<std::string, std::string> txtRecord, std::uint64_t generation);
    void startAcceptLoop(std::shared_ptr<LANListener> listener, std::uint64_t generation);
    void startSystemEvents();
    void startSessionTask(std::shared_ptr<HostSessionCoordinator> session);
    // Waits until every task has ended or `timeout` has passed; true when every task ended.
    Awaitable<bool> waitForTasks(std::vector<std::shared_ptr<Task>> tasks, std::chrono::nanoseconds timeout);
    std::shared_ptr<LANListener> makeListener(std::map<std::string, std::string> txtRecord, std::uint16_t port,
                                              bool failsWhenPortInUse, std::uint64_t generation);

    // Admission (HostServiceAdmission.cpp).
    // Sends the bye; gives why it could not be sent (the channel is closed then), or nothing
    // (the channel is left to `closeAfterBye`).
    Awaitable<std::optional<std::string>> refuse(std::shared_ptr<SignalingChannel> channel, std::string reason);
    // Main thread: closes a channel whose bye went out once the client has it (bounded in time
    // and in number), else at once.
    void closeAfterBye(std::shared_ptr<SignalingChannel> channel);
    // A bye "busy" while fewer than `maxRefusals` are under way, else closed at once; `why` is
    // counted for the log. A waiting connection's `reader` keeps reading until the channel
    // closes (a reader that stops would end the connection before its bye), and then ends.
    void refuseBusy(std::shared_ptr<SignalingChannel> channel, std::string_view why,
                    std::shared_ptr<CancellableTask> reader = nullptr);
    // Logs the first refusal of a while in full and counts the others, summed up in one line
    // once `refusalSummaryInterval` passed (or at stop).
    void noteRefusal(std::string_view why, const std::string& line);
    void summariseRefusals(bool now);
    struct SessionStart {
        UUID sessionID;
        bool pairedOnly = false;
        // A local connection, which gives way to a paired device until it proves a pairing.
        bool givesWay = false;
        // A local connection whose signed offer the waiting room took as proof.
        bool proven = false;
        // Read in the waiting room.
        std::optional<Hello> hello;
        // Read after the waiting room acknowledged the hello with `hostNonce`: the signed offer,
        // then the client's candidates that came before it.
        std::vector<SignalingMessage> readAfterHello;
        Bytes hostNonce;
    };
    std::shared_ptr<HostSessionCoordinator> makeSession(std::shared_ptr<SignalingChannel> channel,
                                                        std::shared_ptr<const DeviceSigner> signer,
                                                        std::optional<DeviceID> expectedPeer,
                                                        std::optional<ICEConfiguration> iceConfiguration,
                                                        SessionStart start);
    // Adds the made session and starts its task.
    void runSession(std::shared_ptr<HostSessionCoordinator> session);
    void closeSoon(std::shared_ptr<SignalingChannel> channel);
    // The host's signer for a channel about to become a session; none, with the channel closed
    // and the fault logged, while the host identity cannot be had.
    std::shared_ptr<const DeviceSigner> signerOrClose(std::shared_ptr<SignalingChannel>& channel);

    // Waiting room (HostServiceWaitingRoom.cpp): local connections that found every place
    // taken, read up to their hello; a paired device's hello is acknowledged and read up to
    // its signed offer, which takes the place of the oldest session that has not proven a
    // pairing (the first to prove wins); any other outcome is a bye "busy".
    struct Waiting {
        UUID id;
        std::shared_ptr<SignalingChannel> channel;
        std::string source;
        // The connection's /64 for a global IPv6 address, else its address.
        std::string neighbourhood;
        std::shared_ptr<CancellableTask> read;
        std::shared_ptr<CancellableTask> deadline;
        // Set once the hello of a paired device was acknowledged: it is proving.
        std::optional<Hello> hello;
        Bytes hostNonce;
        // Set once its fresh signed offer proved the pairing (then the candidates that came
        // before it): it waits for the next place.
        std::optional<std::vector<SignalingMessage>> proof;
        // When its hello was answered.
        std::chrono::steady_clock::time_point since{};
        // Set by its reader once what it waits for has come (its hello, then its offer): the
        // main thread may see to it only later, and until then it is never dropped for a
        // newcomer, so that a flood that outruns the main thread cannot push out the owner.
        std::shared_ptr<std::atomic<bool>> spoke = std::make_shared<std::atomic<bool>>(false);
    };
    enum class Step { reading, proving, proven };
    static Step stepOf(const Waiting& waiting) {
        return waiting.proof ? Step::proven : waiting.hello ? Step::proving : Step::reading;
    }
    void wait(std::shared_ptr<SignalingChannel> channel, std::string source);
    // While the room for hellos is full and every connection in it has said its hello, what
    // completes once one of them has been seen to; else none.
    std::shared_ptr<TaskCompletion> waitingRoomFreed();
    void heard(UUID id, std::optional<Hello> hello);
    // Acknowledges a paired device's hello and reads on up to its offer.
    void prove(Waiting waiting, Hello hello);
    // `read`: the offer that came after the helloAck, then the candidates that came before it.
    void proved(UUID id, std::optional<std::vector<SignalingMessage>> read);
    // The proven device's session, in a free place, in that of a proof of the same device whose
    // peer connection is late, or in that of a session that has not proven a pairing; false
    // (and `read` kept) when every place is held by a session whose place is its own.
    bool place(Waiting& waiting, std::vector<SignalingMessage>& read);
    // Places the proven connections that wait, oldest first, while places can be had.
    void placeProvenWaiting();
    // A proven connection's wait for a place is over.
    void unplaced(UUID id, std::optional<bool>);
    // The waiting connection `id` at `step`, taken out of the room; nothing when it is not there
    // (or was closed since admission is paused).
    std::optional<Waiting> takeWaiting(const UUID& id, Step step);
    // The room of `step` is full: the neighbourhood with most connections in it (counting
    // `newcomer`'s) loses the one that waited longest; it is closed (`silently`) or told "busy".
    // False when every connection in the room has already said what it waits for.
    bool dropBusiest(Step step, const std::string& newcomer, bool silently);
    // What runs `then(id, value)` on the main thread while the service lives, from any thread.
    template <class Value>
    std::function<void(std::exception_ptr, std::optional<Value>)> onMainWith(
        void (HostService::*then)(UUID, std::optional<Value>), UUID id);
    // Runs `then` with nothing once `after` has passed, unless cancelled first.
    std::shared_ptr<CancellableTask> deadlineFor(const Executor& strand, std::chrono::nanoseconds after,
                                                 std::function<void(std::exception_ptr, std::nullopt_t)> then);
    bool isPaired(const Hello& hello);
    // Cancels every wait and closes its connection.
    void closeWaitingRoom();
    // New channels are closed at once: an update installs, a pairing is removed, or the service
    // stops.
    bool admissionPaused() const { return updatesInstalling_ || removingPairing_ || admissionClosed_; }

    // Actions (HostServiceActions.cpp): walks the sessions taken now, one after the other, and
    // runs `action` on each that `qualifies`.
    using Qualifies = std::function<bool(const HostSessionCoordinator::Snapshot&)>;
    using SessionAction = std::function<Awaitable<void>(std::shared_ptr<HostSessionCoordinator>)>;
    Awaitable<void> walkSessions(Qualifies qualifies, SessionAction action);
    // As `walkSessions` over the sessions that may use files; when there are sessions but none
    // may, the host user is told why instead of nothing happening.
    Awaitable<void> walkFileSessions(SessionAction action);

    // Runs `body` on the main executor and comes back.
    Awaitable<void> onMain(std::function<Awaitable<void>()> body);

    template <class T>
    void store(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        notify();
    }
    void notify();

    // Given at creation.
    const std::string hostName_;
    const std::string serviceName_;
    const std::shared_ptr<KeyStore> keyStore_;
    const std::shared_ptr<KeyStoreUnlockWaiting> keyStoreUnlock_;
    const std::function<void(std::optional<std::string>)> reportStartWait_;
    const std::shared_ptr<PairStore> pairStore_;
    const std::shared_ptr<DisplaySleepGuard> sleepGuard_;
    const CaptureFactory captureFactory_;
    const std::shared_ptr<EventPoster> eventPoster_;
    const std::shared_ptr<PairingWindowPresenting> pairingPresenter_;
    const std::shared_ptr<PairingSlots> pairingSlots_ = std::make_shared<PairingSlots>(1);
    const std::shared_ptr<PreAuthSources> preAuthSources_ = std::make_shared<PreAuthSources>(2, maxOpenUnauthenticated);
    const std::shared_ptr<SpentOffers> spentOffers_ = std::make_shared<SpentOffers>();
    const std::shared_ptr<PairingThrottle> pairingThrottle_;
    const std::shared_ptr<ControllingSlot> controllingSlot_;
    const std::shared_ptr<HostLANPortStoring> lanPortStore_;
    const std::shared_ptr<ServiceAdvertiser> advertiser_;
    const std::shared_ptr<HostSystemEventSource> systemEvents_;
    const PrivacyCurtainEnvironment privacyCurtain_;
    const std::shared_ptr<ClipboardBackend> clipboardBackend_;
    const std::function<std::shared_ptr<HostFileAuthorization>()> fileAuthorizationFactory_;
    const std::shared_ptr<FileViewer> fileViewer_;
    const std::shared_ptr<HostDiagnostics> diagnostics_ = std::make_shared<HostDiagnostics>();
    const Executor mainExecutor_;
    const Executor sessionExecutor_;
    TaskSleeper& sleeper_;
    StartListener startListener_;
    MakePeer makePeer_;
    const Log log_{logsubsystem::host, "service"};

    // Observable.
    bool isListening_ = false;
    bool isStarting_ = false;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> advertisedName_;
    std::vector<std::shared_ptr<HostSessionCoordinator>> sessions_;
    std::optional<std::string> accountID_;
    HostQualityMode qualityMode_ = HostQualityMode::automatic;
    bool clipboardReceiveEnabled_ = false;
    std::vector<PairedDevice> pairedDevices_;
    std::optional<std::string> pairingError_;
    std::optional<std::string> pairedDevicesUnreadable_;
    std::optional<std::string> pairingsUnsaveable_;
    bool removingPairing_ = false;
    bool updatesInstalling_ = false;

    // Internal.
    std::shared_ptr<LANListener> listener_;
    std::shared_ptr<const DeviceSigner> signer_;
    std::shared_ptr<Task> acceptTask_;
    std::map<UUID, std::shared_ptr<Task>> sessionTasks_;
    std::uint64_t generation_ = 0;
    int refusals_ = 0;
    bool admissionClosed_ = false;
    std::optional<std::string> startReport_;
    // Oldest first.
    std::deque<Waiting> waiting_;
    // Completed, and forgotten, when a connection leaves the waiting room.
    std::shared_ptr<TaskCompletion> waitingRoomFreed_;
    int closingAfterBye_ = 0;
    // Channels read on after their bye; stopping closes them.
    std::map<UUID, std::shared_ptr<SignalingChannel>> closingChannels_;
    // Refused waiting connections whose reader reads on until their bye is sent: stopping ends
    // each, so that no reader and its channel keep each other past the end.
    std::map<UUID, std::pair<std::shared_ptr<CancellableTask>, std::shared_ptr<SignalingChannel>>> refusedReaders_;
    // Refusals since the last line about them, by why.
    std::map<std::string, std::size_t, std::less<>> refusalCounts_;
    std::optional<std::chrono::steady_clock::time_point> refusalPeriod_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace velto::host
