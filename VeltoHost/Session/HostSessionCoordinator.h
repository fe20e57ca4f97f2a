#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Clipboard/ClipboardBackend.h"
#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoCore/Files/FileTransferWorker.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceSigner.h"
#include "VeltoCore/Pairing/PairStore.h"
#include "VeltoCore/Pairing/PairingTranscript.h"
#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoCore/Protocol/ControlMessage.h"
#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Protocol/SessionCapabilities.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Session/HostSessionMachine.h"
#include "VeltoCore/Session/SignalingChannel.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Clipboard/HostClipboardConsent.h"
#include "VeltoHost/Clipboard/SessionClipboardExchange.h"
#include "VeltoHost/Curtain/PrivacyCurtainController.h"
#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Diagnostics/HostDiagnostics.h"
#include "VeltoHost/Diagnostics/VideoPathMonitor.h"
#include "VeltoHost/Files/FileViewer.h"
#include "VeltoHost/Files/HostFileAuthorization.h"
#include "VeltoHost/Input/DesktopInputChannel.h"
#include "VeltoHost/Input/EventPoster.h"
#include "VeltoHost/Input/InputInjector.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"
#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/PairingSlots.h"
#include "VeltoHost/Pairing/PairingThrottle.h"
#include "VeltoHost/Pairing/PreAuthSources.h"
#include "VeltoHost/Pairing/SpentOffers.h"
#include "VeltoHost/Session/ControllingSlot.h"
#include "VeltoHost/Session/SessionInbox.h"
#include "VeltoHost/SessionError.h"
#include "VeltoHost/Settings/HostQualityMode.h"
#include "VeltoHost/System/HostSystemEvent.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

namespace velto::host {

// One client session on the host, local or cloud, from the client's hello to the teardown.
// Everything it does runs on its own strand, one call at a time: the run loop takes one
// `SessionInput` at a time from the inbox, turns it into events of the handshake machine and
// carries out the machine's actions in order. While it awaits another executor (the main
// thread, the peer, capture) other calls may run on the strand, so state is checked again
// after every such wait.
class HostSessionCoordinator : public std::enable_shared_from_this<HostSessionCoordinator> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    static constexpr auto defaultApprovalTimeout = std::chrono::seconds(120);
    static constexpr auto defaultPreAuthDeadline = std::chrono::seconds(30);
    // A client says hello and sends its signed offer at once; a connection that stays silent
    // only holds a slot.
    static constexpr auto defaultHelloDeadline = std::chrono::seconds(5);
    // A real client's peer connection is up well within a second of its offer; this leaves a
    // loaded machine its margin.
    static constexpr auto defaultProvenUpDeadline = std::chrono::seconds(6);
    static constexpr auto lingerDuration = std::chrono::milliseconds(500);
    static constexpr auto readinessSettleDelay = std::chrono::seconds(1);
    static constexpr auto supportMetricsInterval = std::chrono::seconds(5);
    static constexpr auto videoPathInterval = std::chrono::seconds(2);

    // What the host service hands every session it makes.
    struct Configuration {
        UUID sessionID;
        std::shared_ptr<SignalingChannel> channel;
        // The device the cloud service announced; absent for a local session.
        std::optional<DeviceID> expectedPeerID;
        std::shared_ptr<const DeviceSigner> signer;
        std::string hostName;
        std::shared_ptr<PairStore> pairStore;
        CaptureFactory captureFactory;
        std::shared_ptr<DisplaySleepGuard> sleepGuard;
        std::shared_ptr<HostDiagnostics> diagnostics;
        // Where injected keyboard and pointer events go.
        std::shared_ptr<EventPoster> eventPoster;
        std::shared_ptr<PairingPrompt> prompt;
        // The desktop's clipboard, used on the main thread; absent: the session shares none.
        std::shared_ptr<ClipboardBackend> clipboardBackend;
        std::shared_ptr<transport::WebRTCPeer> peer;
        std::chrono::nanoseconds approvalTimeout = defaultApprovalTimeout;
        std::chrono::nanoseconds preAuthDeadline = defaultPreAuthDeadline;
        std::chrono::nanoseconds helloDeadline = defaultHelloDeadline;
        // Admitted in the slot kept for the owner: a hello from a device not paired earlier
        // ends the session with "busy".
        bool pairedOnly = false;
        // A local connection: until it proves a pairing, it gives its place to a paired device
        // when every place is taken (`giveWay()`).
        bool givesWay = false;
        // A local connection whose offer the host service already took as proof of the hello's
        // pairing: its place is its own once its peer connection is up.
        bool proven = false;
        // A proven local session whose peer connection is not up this long after its proof
        // gives way to a newer proof of the same device (`giveWayTo`).
        std::chrono::nanoseconds provenUpDeadline = defaultProvenUpDeadline;
        // Told, from any thread, when the session came to give way to a newer proof.
        std::function<void()> placeYieldable;
        // The signed offers already taken as proof; a repeat proves nothing. Absent: none kept.
        std::shared_ptr<SpentOffers> spentOffers;
        // The client's hello, already read from the channel by the host service.
        std::optional<Hello> hello;
        // What the host service read after it acknowledged the hello itself (with `hostNonce`):
        // the paired device's signed offer, then the candidates the client sent before it. The
        // session sends no helloAck of its own then.
        std::vector<SignalingMessage> readAfterHello;
        std::shared_ptr<PairingSlots> pairingSlots;
        // Absent: no per-address entry to release.
        std::shared_ptr<PreAuthSources> preAuthSources;
        std::shared_ptr<PairingThrottle> pairingThrottle;
        std::shared_ptr<ControllingSlot> controllingSlot;
        Bytes hostNonce;
        std::shared_ptr<SessionInbox> inbox;
        // The host's curtain: its setting (read at every hello; the curtain capability is offered
        // only while it is on), backend, lease and clocks. The default never allows a curtain.
        PrivacyCurtainEnvironment curtainEnvironment;
        HostQualityMode qualityMode = HostQualityMode::automatic;
        bool isCloudQualityRoute = false;
        // The session's file engine; one is made on `executor` when absent.
        std::shared_ptr<FileTransferWorker> fileWorker;
        // Makes the object of each share or restore, on the main thread; absent: one with the
        // per-device store and no chooser or alert.
        std::function<std::shared_ptr<HostFileAuthorization>()> fileAuthorizationFactory;
        // Where received files are shown (the desktop's file manager); absent: nowhere.
        std::shared_ptr<FileViewer> fileViewer;
        // The session's strand is made on this executor.
        Executor executor;
        // The main thread: the pairing prompt and the menu's diagnostics live there.
        Executor mainExecutor;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
        SupportDiagnostics* supportDiagnostics = &SupportDiagnostics::shared();
    };

    static std::shared_ptr<HostSessionCoordinator> make(Configuration configuration);
    HostSessionCoordinator(const HostSessionCoordinator&) = delete;
    HostSessionCoordinator& operator=(const HostSessionCoordinator&) = delete;

    // The whole life of the session, teardown included; never throws. Cancelling the awaiting
    // task ends the session with "cancelled".
    Awaitable<void> start();
    // Sleep, wake, lock and unlock of the host, from the host service.
    Awaitable<void> handle(HostSystemEvent systemEvent);
    // From any thread, without waiting: the session ends with "emergency_stop". The clipboard
    // consent is off before the inbox says so.
    void emergencyStop();
    // From any thread, without waiting: when the session may give way and has not yet proven
    // a pairing (a paired device's signed offer, or an approved pairing), it can never do so
    // from now on, ends with "busy", and true is returned.
    bool giveWay();
    // From any thread, without waiting: when a proof of `device` holds the session's place but
    // its peer connection did not come up in time, a newer proof of that device takes it: the
    // session ends with "busy", and true is returned.
    bool giveWayTo(const DeviceID& device);
    // Whether the session gave way. Safe from any thread.
    bool hasGivenWay() const;
    // The capabilities a session agrees with a client that says `hello`.
    static SessionCapabilities negotiatedCapabilities(const Hello& hello, const PrivacyCurtainEnvironment& curtain);
    // The host's answer to a hello.
    static HelloAck helloAck(const DeviceSigner& signer, const std::string& hostName, const Bytes& hostNonce,
                             bool paired, SessionCapabilities capabilities);
    // After the host user changed the curtain setting: a curtain up while it is now off ends
    // the session through an emergency stop.
    Awaitable<void> stopCurtainIfDisabled();

    // The host user's "send clipboard": pushes the desktop's clipboard to the client; does
    // nothing unless the session may use the clipboard. Never throws.
    Awaitable<void> sendClipboard();
    // Whether the host user lets this session's client read and write the clipboard; off until
    // the host service switches it on. Safe from any thread.
    const std::shared_ptr<HostClipboardConsent>& clipboardConsent() const { return clipboardConsent_; }

    // What the host service and the menu read, on the session's strand.
    struct Snapshot {
        HostSessionState state = HostSessionState::Idle{};
        bool finished = false;
        bool emergencyStopped = false;
        SessionCapabilities sessionCapabilities;
    };
    Awaitable<Snapshot> snapshot();

    const UUID& sessionID() const { return sessionID_; }
    SessionInbox& inbox() { return *inbox_; }

    // Folder sharing, for the host service's menu actions. Each does nothing unless the session
    // may use files now; a share or restore while one is under way is ignored.
    // Lets the host user choose one folder and offers it to the client.
    Awaitable<void> shareFolder();
    // Offers the folders remembered for the client device again.
    Awaitable<void> restoreSharedFolders();
    // Shows the private inboxes of the shared folders in the file manager.
    Awaitable<void> revealReceivedFiles();

    // Frames that may wait on "files" while one is processed; one more ends the session.
    static constexpr std::size_t maximumPendingFileFrames = 8;

private:
    explicit HostSessionCoordinator(Configuration configuration);

    // Run loop, readers and dispatch.
    Awaitable<void> run();
    void startReaders();
    Awaitable<void> handle(SessionInput input);
    Awaitable<void> handle(PairingDecision decision);
    Awaitable<void> apply(HostSessionEvent event);
    Awaitable<void> handleEmergencyStopInput();
    // Ends the session with this reason through the machine.
    Awaitable<void> endWith(std::string reason);
    // Whether the session's task was cancelled (by the host service).
    Awaitable<bool> isTaskCancelled();
    // Whether the calling task was cancelled.
    static Awaitable<bool> isCancelled();
    // Starts a background task on the strand that the teardown cancels.
    void spawnReader(std::function<Awaitable<void>()> body);
    // Starts a task on the strand and gives the handle that cancels it.
    std::shared_ptr<CancellableTask> spawnCancellable(std::function<Awaitable<void>()> body);

    // Entry, end reasons and support metrics.
    void recordEndReason(const std::string& reason);
    void startSupportMetrics();
    Awaitable<void> handleCaptureGaveUp(std::string reason);

    // Action executor.
    Awaitable<void> perform(const HostSessionAction& action);
    Awaitable<void> performPairingAction(const HostSessionAction& action);
    Awaitable<void> sendHelloAck(bool paired);
    Awaitable<void> sendAnswer();
    void pinClientKey(AuthorizationTier tier);
    Awaitable<void> showPairingCode(std::string code);
    Awaitable<void> hidePairingCode();
    Awaitable<void> end(std::string reason);
    Awaitable<void> linger();
    // Encodes and sends one control message; any failure is SessionError "webrtc".
    Awaitable<void> sendControl(const ControlMessage& message);

    // Streaming start, desktop layout, readiness and display switching.
    Awaitable<void> startStreaming(AuthorizationTier tier);
    Awaitable<std::shared_ptr<ScreenCaptureSession>> startCapture();
    Awaitable<void> sendDesktopLayout(std::shared_ptr<ScreenCaptureSession> capture);
    Awaitable<void> sendDisplayReadiness();
    // Stores the snapshot for the menu and sends its readiness.
    Awaitable<void> sendReadinessSnapshot(HostReadinessSnapshot snapshot);
    // Capture's own change of what it shows (a restart that attached a display, a display that
    // came or went), told from any thread: a client already told its readiness hears the new one.
    void captureReadinessChanged();
    Awaitable<void> sendDisplayReadinessIfChanged();
    Awaitable<void> switchDisplay(std::uint32_t displayID);
    void startVideoPathMonitor(std::shared_ptr<ScreenCaptureSession> capture);
    Awaitable<bool> streamingGuard();
    Awaitable<bool> fullStreamingGuard();

    // Teardown.
    Awaitable<void> teardown();

    // Signalling, peer events and the control channel.
    Awaitable<void> handleHello(Hello hello);
    Awaitable<void> handleOffer(SignedSDP offer);
    // A fresh signed offer of `device` proved the pairing: the place is the session's own, until
    // its peer connection is late. False once it gave way.
    bool proveStanding(const DeviceID& device);
    // Connected: the place is the session's own for good.
    void keepStanding();
    // Starts the clock after which a proof whose peer connection is not up may be displaced.
    void startProvenClock();
    Awaitable<void> handleRemoteCandidate(ICECandidate candidate);
    Awaitable<void> handlePeerEvent(transport::WebRTCPeerEvent event);
    Awaitable<void> checkTransportUp();
    Awaitable<void> routeChannelMessage(std::string label, Bytes data);
    Awaitable<void> handleControlMessage(ControlMessage message);
    Awaitable<void> handleDesktopLayoutAccepted(UUID sessionID);
    // Sends desktopInputReady held back by an accepted layout once the screen can take input;
    // true when it went out.
    Awaitable<bool> confirmDesktopInput();
    // Input is held back for the screen (locked, asleep, lock state unknown): said once per
    // session in the log, with the readiness that says why.
    Awaitable<void> noteInputHeldBack();
    Awaitable<void> releaseHeldDesktopInput();
    Awaitable<void> handleSessionControl(ControlMessage message);
    Awaitable<void> renegotiate(SessionCapabilities capabilities);
    Awaitable<void> computePairingCode(Bytes clientNonce);
    std::optional<PairedDevice> pairedDevice(const Hello& hello);

    // The feature channels, one source file each: remote input, clipboard, files and the
    // privacy curtain. Until a feature is built, its file does what the session needs while
    // the feature is absent.
    //
    // Remote input: the "input" channel; the injector is built at streaming start, follows the
    // desktop layout and the captured display, and lets go of held keys and buttons.
    Awaitable<void> handleInputMessage(Bytes data);
    Awaitable<void> startInput(AuthorizationTier tier, std::shared_ptr<ScreenCaptureSession> capture);
    Awaitable<void> setInputLayout(const DesktopLayout& layout);
    Awaitable<void> refreshInputBounds(std::shared_ptr<ScreenCaptureSession> capture);
    void releaseHeldInput();
    void stopInput();
    // Clipboard: the "clipboard" channel and the session's consent.
    Awaitable<void> handleClipboardMessage(Bytes data);
    void clearClipboardConsent();
    // Connected at tier full or desktopOnly with the clipboard negotiated, not finished and not
    // emergency-stopped.
    bool clipboardAvailable() const;
    SessionClipboardExchange makeClipboardExchange(std::shared_ptr<ClipboardBackend> backend);
    // Files: the "files" channel, one frame at a time through the worker, and folder sharing.
    struct FileTask;
    Awaitable<void> handleFilesMessage(Bytes data);
    Awaitable<void> resetFileSession(bool suspend);
    bool filesAvailable() const;
    Awaitable<void> runFolderAction(bool restore);
    Awaitable<void> acceptSharedRoots(std::shared_ptr<HostFileAuthorization> authorization,
                                      std::vector<FileBrowserRoot> roots);
    Awaitable<void> releaseFileAuthorization(std::shared_ptr<HostFileAuthorization> authorization);
    Awaitable<void> announceFileRoots();
    Awaitable<void> filesChannelOpened();
    void startFileTask(Bytes data);
    static Awaitable<void> runFileTask(FileTask task);
    static Awaitable<std::vector<Bytes>> browserReplies(const FileBrowserMessage& message, const FileTask& task);
    Awaitable<void> deliverFileFrames(std::vector<Bytes> frames, std::uint64_t generation);
    Awaitable<void> fileTaskFailed(std::uint64_t generation);
    Awaitable<void> revealNow();
    // Privacy curtain: raised for a canvas client at full or desktop-only access, kept only
    // while the client is active and everything it depends on holds; every way down releases
    // held input, and most end the session with their reason.
    using CurtainStopReason = PrivacyCurtainController::StopReason;
    struct CurtainRuntime {
        std::uint64_t generation = 0;
        std::shared_ptr<CancellableTask> liveness;
        // Seconds on the environment's clock.
        double lastClientActivity = 0;
    };
    Awaitable<void> handlePrivacyCurtainRequest(bool enabled);
    Awaitable<void> sendCurtainState(PrivacyCurtainState state);
    Awaitable<bool> startCurtain(const PrivacyCurtainEnvironment& environment);
    bool curtainAvailable(const PrivacyCurtainEnvironment& environment) const;
    // Why a curtain may not be raised now, in the host user's words; none when it may. An empty
    // text: the session is ending, which needs no word.
    std::optional<std::string> curtainUnavailable(const PrivacyCurtainEnvironment& environment) const;
    // Logs a refusal's cause once per session and cause; false, for the attempt to return.
    bool refuseCurtain(const std::string& cause);
    // On the main thread inside the controller's stop; touches only objects that guard
    // themselves, never the coordinator.
    static void revokeCurtainInput(CurtainStopReason reason, const std::shared_ptr<ScreenCaptureSession>& capture,
                                   const std::shared_ptr<InputInjector>& injector, const std::shared_ptr<SessionInbox>& inbox,
                                   const std::shared_ptr<HostClipboardConsent>& consent);
    void startCurtainLiveness();
    void cancelCurtainLiveness();
    Awaitable<std::optional<CurtainStopReason>> checkCurtainLiveness();
    Awaitable<void> stopCurtain(CurtainStopReason reason);
    Awaitable<void> handleCurtainEnded(std::string reason);
    void noteClientActivity();

    // Runs `step` on the main thread and comes back to the strand.
    Awaitable<void> onMainThread(std::function<void()> step);

    bool isConnected() const { return machine_.state().get<HostSessionState::Connected>() != nullptr; }

    // Given at creation.
    const UUID sessionID_;
    const std::shared_ptr<SignalingChannel> channel_;
    const std::optional<DeviceID> expectedPeerID_;
    const std::shared_ptr<const DeviceSigner> signer_;
    const std::string hostName_;
    const std::shared_ptr<PairStore> pairStore_;
    const CaptureFactory captureFactory_;
    const std::shared_ptr<DisplaySleepGuard> sleepGuard_;
    const std::shared_ptr<HostDiagnostics> diagnostics_;
    const std::shared_ptr<EventPoster> eventPoster_;
    const std::shared_ptr<PairingPrompt> prompt_;
    const std::shared_ptr<transport::WebRTCPeer> peer_;
    const std::chrono::nanoseconds approvalTimeout_;
    const std::chrono::nanoseconds preAuthDeadline_;
    const std::chrono::nanoseconds helloDeadline_;
    const bool pairedOnly_;
    // What `giveWay()`, a proof and the peer connection coming up race for. `open`: any proof
    // takes the place; `proven`: the session's own; `late`: proven, but its peer connection was
    // not up in time, so a newer proof of `provenDevice_` takes it; `kept`: its own for good.
    enum class Standing { open, proven, late, gaveWay, kept };
    mutable std::mutex standingMutex_;
    Standing standing_;
    std::optional<DeviceID> provenDevice_;
    const std::chrono::nanoseconds provenUpDeadline_;
    const std::function<void()> placeYieldable_;
    const std::shared_ptr<SpentOffers> spentOffers_;
    std::optional<Hello> firstHello_;
    std::vector<SignalingMessage> readAfterHello_;
    // The host service already sent the helloAck of `firstHello_`.
    bool helloAcknowledged_;
    const std::shared_ptr<PairingSlots> pairingSlots_;
    const std::shared_ptr<PreAuthSources> preAuthSources_;
    const std::shared_ptr<PairingThrottle> pairingThrottle_;
    const std::shared_ptr<ControllingSlot> controllingSlot_;
    const Bytes hostNonce_;
    const std::shared_ptr<SessionInbox> inbox_;
    const PrivacyCurtainEnvironment curtainEnvironment_;
    const HostQualityMode qualityMode_;
    const bool isCloudQualityRoute_;
    boost::asio::strand<Executor> strand_;
    const Executor mainExecutor_;
    TaskSleeper& sleeper_;
    SupportDiagnostics& supportDiagnostics_;
    const Log log_;

    // The session's own state, on the strand.
    HostSessionMachine machine_;
    std::optional<Hello> hello_;
    SessionCapabilities sessionCapabilities_ = SessionCapabilities::hostCapabilityOffer;
    std::string clientName_;
    std::optional<Bytes> pinnedKey_;
    std::optional<SignedSDP> offer_;
    std::optional<PairingTranscript> transcript_;
    bool codeShown_ = false;
    bool nonceSeen_ = false;
    std::optional<Bytes> pendingNonce_;
    bool peerConnected_ = false;
    bool controlOpen_ = false;
    bool transportUp_ = false;
    bool remoteGone_ = false;
    bool finished_ = false;
    bool byeSent_ = false;
    std::vector<std::shared_ptr<CancellableTask>> readers_;
    std::shared_ptr<CancellableTask> approvalTimer_;
    std::shared_ptr<CancellableTask> readinessSettle_;
    // The readiness check after capture's own change, while one runs; and whether another
    // change came since it looked.
    std::shared_ptr<CancellableTask> readinessRecheck_;
    bool readinessRecheckRunning_ = false;
    bool readinessRecheckWanted_ = false;
    // Display switches under way, and how many began: a switch tells its own readiness, so a
    // check of capture's change that overlaps one sends nothing.
    int displaySwitchesRunning_ = 0;
    std::uint64_t displaySwitchesBegun_ = 0;
    // What the client was last told.
    std::optional<DisplayReadiness> lastSentReadiness_;
    std::shared_ptr<ScreenCaptureSession> capture_;
    std::optional<std::int64_t> stoppedCaptureCount_;
    // Shared with the curtain, which releases held input from the main thread.
    std::shared_ptr<InputInjector> injector_;
    std::optional<DesktopLayout> desktopLayout_;
    bool desktopInputReady_ = false;
    // The client accepted the layout while the screen was locked, asleep or of unknown lock
    // state: desktopInputReady waits for the screen, and the reason is logged once.
    bool desktopInputHeld_ = false;
    bool toldInputHeld_ = false;
    std::unique_ptr<VideoPathMonitor> monitor_;
    std::shared_ptr<PrivacyCurtainController> privacyCurtain_;
    CurtainRuntime curtainRuntime_;
    // The causes of refused curtains this session has logged.
    std::set<std::string> curtainRefusalsSaid_;
    std::optional<DisplaySleepToken> sleepToken_;
    // The "input" channel, bound to the fields above.
    DesktopInputChannel inputChannel_{sessionID_,
                                      sessionCapabilities_.desktopCanvasVersion,
                                      injector_,
                                      capture_,
                                      desktopLayout_,
                                      desktopInputReady_,
                                      finished_,
                                      [this] { return isConnected(); },
                                      [this] { return inbox_->isEmergencyStopped(); },
                                      [this](std::string reason) { return endWith(std::move(reason)); },
                                      [this] { return noteInputHeldBack(); }};
    const std::shared_ptr<HostClipboardConsent> clipboardConsent_ = std::make_shared<HostClipboardConsent>();
    SessionClipboardExchange clipboard_;
    // The files channel.
    const std::shared_ptr<FileTransferWorker> fileWorker_;
    const std::function<std::shared_ptr<HostFileAuthorization>()> fileAuthorizationFactory_;
    const std::shared_ptr<FileViewer> fileViewer_;
    // Set while a file task runs; raising it tells the task it was cancelled.
    std::shared_ptr<std::atomic<bool>> fileTask_;
    std::deque<Bytes> pendingFileFrames_;
    std::uint64_t fileGeneration_ = 0;
    bool choosingFileFolder_ = false;
    // The client opens "files" itself, and it may open after the session is connected: roots
    // chosen before then are announced once it is open.
    bool filesChannelOpen_ = false;
    bool fileRootsDue_ = false;
    std::vector<FileBrowserRoot> fileRoots_;
    std::vector<std::shared_ptr<HostFileAuthorization>> fileAuthorizations_;
};

}  // namespace velto::host
