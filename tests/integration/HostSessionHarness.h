/*
 * Drives real host sessions against a scripted client and lets the test thread watch both ends
 * through thread-safe records. HostFixture::open builds a coordinator from the fixture's shared
 * parts and spawns it; client() puts a TestClient on the other end of that session's signalling
 * channel, and connect() starts the handshake. Inside the client, signalling messages and peer
 * events become events for the session machine, and the actions it returns become sends again.
 * Each capture the session's factory makes is a FakeScreenCapture remembered in the Session. Work
 * runs on the fixture's two loops, so TearDown must close peers and end sessions before it stops
 * them.
 */
#pragma once
// A whole host session in one process: the coordinator with a real answering peer, and a test
// client made of the project's offering peer and client session machine, joined by an
// in-memory signalling channel; capture is a fake that pushes generated frames, the pairing
// window a recording presenter, the pair store in memory and every timer on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support/EngineLoop.h"
#include "support/Watched.h"
#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Pairing/InMemoryPairStore.h"
#include "VeltoCore/Pairing/PairingTranscript.h"
#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoCore/Power/RecordingPowerAssertionBackend.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Protocol/ControlMessage.h"
#include "VeltoCore/Session/ClientSessionMachine.h"
#include "VeltoCore/Session/InMemorySignalingChannel.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Diagnostics/HostDiagnostics.h"
#include "VeltoHost/Input/RecordingEventPoster.h"
#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/RecordingPairingPresenter.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"
#include "VeltoHost/Session/HostSessionCoordinator.h"
#include "VeltoTransport/Media/PixelBuffer.h"
#include "VeltoTransport/Media/RemoteFrameSink.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

namespace velto::host::sessiontest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::WebRTCPeer;
using transport::WebRTCPeerEvent;

// Real time, unlike the sessions' manual timers. It bounds a wait that is going to fail:
// waitForEnd and waitUntil return as soon as their condition holds, so a passing test does not
// spend it.
inline constexpr auto deadline = std::chrono::seconds(30);

// A watched value whose waits default to this file's deadline.
template <class State>
class Watched : public velto::Watched<State> {
public:
    using velto::Watched<State>::waitFor;
    // Declaring this overload hides the base class's waitFor, which is why the using-declaration
    // above is needed: without it the two-argument call here would not compile.
    bool waitFor(const std::function<bool(const State&)>& done) { return waitFor(done, deadline); }
};

// Agrees with what FakeScreenCapture reports elsewhere: switchDisplay knows display 1, outputSize
// and captureBounds say 640 x 360, and the pushed frames have that size. Change these together.
inline const DisplayDescriptor fakeDisplay{1, "Fake display", 640, 360, 640, 360, 1.0, true, 1};

// Capture of a made-up display: once started it pushes a 640 x 360 frame every 20 ms of real
// time, from a thread of its own, until it is stopped.
class FakeScreenCapture final : public ScreenCaptureSession {
public:
    // Written by the pusher thread and by the session's calls, read by the test, hence kept in a
    // Watched. `policy` holds the latest value set, while `systemEvents` keeps every event in
    // order.
    struct Record {
        bool started = false;
        bool stopped = false;
        std::optional<ScreenVideoQualityPolicy> policy;
        bool excludesHostApplication = false;
        std::vector<HostSystemEvent> systemEvents;
        std::int64_t framesPushed = 0;
        int readinessAsked = 0;
    };

    using Made = std::function<void(std::shared_ptr<FakeScreenCapture>)>;

    // A single-display capture that can make canvases (each told to `made`) of these displays,
    // or a canvas.
    explicit FakeScreenCapture(Made made = {}, std::optional<DesktopLayout> layout = std::nullopt,
                               std::vector<std::uint32_t> canvasDisplayIDs = {1})
        : made_(std::move(made)), layout_(std::move(layout)), canvasDisplayIDs_(std::move(canvasDisplayIDs)) {}
    // Destroying a joinable std::thread terminates the process, and the pusher uses this object's
    // members, so the thread has to be joined even when the session never called stop().
    ~FakeScreenCapture() override { stopPusher(); }

    // 640 x 360 displays side by side; one fills the canvas.
    static DesktopLayout canvasLayout(UUID sessionID, const std::vector<std::uint32_t>& displayIDs = {1}) {
        std::vector<DesktopDisplay> displays;
        // Running left edge of the next display. For ids {1, 2} the first display gets x = 0 and,
        // through x == 0, a true last field; the second gets x = 640 and false. The canvas then
        // comes out 1280 x 360. An empty list gives a canvas of width 0.
        double x = 0;
        for (auto id : displayIDs) {
            DesktopRect bounds{x, 0, 640, 360};
            displays.push_back(DesktopDisplay{id, bounds, bounds, 640, 360, x == 0});
            x += 640;
        }
        return DesktopLayout{sessionID, static_cast<std::int64_t>(x), 360, DesktopRect{0, 0, x, 360}, displays};
    }
    bool isCanvas() const { return layout_.has_value(); }

    // Returns as soon as the thread is launched, without waiting for a first frame. Start an
    // object once: assigning over a running std::thread terminates the process, and after stop()
    // `running_` stays false, so a later start would push nothing.
    Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) override {
        {
            std::lock_guard guard(mutex_);
            onGiveUp_ = std::move(onGiveUp);
        }
        record.update([](Record& r) { r.started = true; });
        pusher_ = std::thread([this, source = std::move(videoSource)] {
            // One buffer is filled once and pushed again every turn; the timestamp is what differs
            // between frames.
            auto frame = transport::PixelBuffer::allocate(transport::PixelBuffer::Format::i420, 640, 360);
            for (int p = 0; p < 3; ++p) {
                auto plane = frame.plane(p);
                // An i420 picture has a full-height luma plane and two chroma planes of half the
                // height, so 360 rows are filled for plane 0 and 180 for planes 1 and 2.
                // Multiplying by the stride covers row padding too. Luma 120 with neutral chroma
                // 128 makes an even grey.
                std::memset(plane.data, p == 0 ? 120 : 128, static_cast<std::size_t>(plane.stride) * (p == 0 ? 360 : 180));
            }
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                auto now = std::chrono::steady_clock::now();
                source->push(frame, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
                record.update([](Record& r) { ++r.framesPushed; });
                // Counting from the previous due time rather than from now keeps the rate from
                // drifting: if a push takes 5 ms, the sleep is 15 ms. A turn that ran late is made
                // up for, because sleep_until returns at once for a time already past.
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
        co_return;
    }
    Awaitable<void> stop() override {
        // The join comes before the record is updated, so a test that sees `stopped` can rely on
        // `framesPushed` being final.
        stopPusher();
        record.update([](Record& r) { r.stopped = true; });
        co_return;
    }
    Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy policy) override {
        record.update([&](Record& r) { r.policy = policy; });
        co_return;
    }
    Awaitable<void> setExcludesHostApplication(bool excludes) override {
        record.update([&](Record& r) { r.excludesHostApplication = excludes; });
        co_return;
    }
    Awaitable<void> handleSystemEvent(HostSystemEvent event) override {
        record.update([&](Record& r) { r.systemEvents.push_back(event); });
        co_return;
    }
    Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID sessionID) override {
        // A canvas cannot make another canvas, and a capture built without `made` has nobody to
        // tell, so both answer null.
        if (isCanvas() || !made_) co_return nullptr;
        auto canvas = std::make_shared<FakeScreenCapture>(Made{}, canvasLayout(sessionID, canvasDisplayIDs_));
        // Set before `made_` hands the canvas out, so whoever receives it already sees the shared
        // flag. `offersExclusion` is not carried over: a new canvas starts with true whatever this
        // capture says.
        canvas->screenAvailable = screenAvailable;
        made_(canvas);
        co_return canvas;
    }
    Awaitable<std::optional<DesktopLayout>> desktopLayout() override { co_return layout_; }
    // A canvas hides the host's own windows on all of its displays.
    Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() override {
        // Nothing is offered by a single-display capture, or once a test has turned
        // `offersExclusion` off on this very object. Otherwise the ids come from the layout, so
        // they match the displays the canvas reports.
        if (!layout_ || !offersExclusion) co_return std::nullopt;
        std::set<std::uint32_t> ids;
        for (const auto& display : layout_->displays) ids.insert(display.displayID);
        co_return CurtainCaptureExclusion{layout_->sessionID, ids};
    }
    bool isValid() const override { return valid_; }
    bool isScreenAvailable() const override { return *screenAvailable; }
    void invalidate(const std::function<void()>& step) override {
        // The lock is held through the step, so a performIfValid on another thread either finishes
        // its step before this one begins or finds `valid_` false and does nothing. The flag falls
        // before the step runs, so a performIfValid made from inside the step is refused as well;
        // the mutex is recursive to allow such nested calls. Nothing sets the flag back to true.
        std::lock_guard guard(validity_);
        valid_ = false;
        step();
    }
    bool performIfValid(const std::function<void()>& step) override {
        std::lock_guard guard(validity_);
        if (!valid_) return false;
        step();
        return true;
    }
    Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() override { co_return 0; }
    Awaitable<CaptureSize> outputSize() override { co_return CaptureSize{640, 360}; }
    Awaitable<DesktopRect> captureBounds() override { co_return DesktopRect{0, 0, 640, 360}; }
    Awaitable<std::optional<DesktopRect>> activeCaptureBounds() override { co_return DesktopRect{0, 0, 640, 360}; }
    Awaitable<HostReadinessSnapshot> displayReadiness() override {
        // Counted before `mutex_` is taken, so the two locks are not nested. The guard below is
        // not held across a suspension either, as the coroutine awaits nothing after taking it.
        record.update([](Record& r) { ++r.readinessAsked; });
        std::lock_guard guard(mutex_);
        co_return HostReadinessSnapshot{DisplayPresence::present(1), readiness_, 1, {fakeDisplay}, lockStateUnknown_};
    }
    Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t to) override {
        // No switch takes place: asking for display 1 gives alreadyActive, and any other id, such
        // as 2, gives unavailable with that id.
        co_return to == 1 ? DisplaySwitchOutcome::alreadyActive(1) : DisplaySwitchOutcome::unavailable(to);
    }

    // `lockStateUnknown`: no login manager says whether the screen is locked.
    void setReadiness(DisplayReadiness readiness, bool lockStateUnknown = false) {
        // Quiet, unlike changeReadiness: the handler is not called, and the session learns of the
        // value when it next asks displayReadiness. Each call also sets the lock state, so leaving
        // out the second argument resets it to known.
        std::lock_guard guard(mutex_);
        readiness_ = std::move(readiness);
        lockStateUnknown_ = lockStateUnknown;
    }
    void setReadinessChangeHandler(std::function<void()> handler) override {
        std::lock_guard guard(mutex_);
        onReadinessChange_ = std::move(handler);
    }
    // Capture's own change, as a restart or a display change makes it: set, then told.
    void changeReadiness(DisplayReadiness readiness) {
        // The handler is copied under the lock and called after it is released. It may well ask
        // displayReadiness, which takes the same non-recursive mutex and would deadlock. The new
        // value is stored first, so a handler that asks gets it. `lockStateUnknown_` keeps its
        // value.
        std::function<void()> handler;
        {
            std::lock_guard guard(mutex_);
            readiness_ = std::move(readiness);
            handler = onReadinessChange_;
        }
        if (handler) handler();
    }
    void giveUp(const std::string& reason) {
        // Copied out and called unlocked, as in changeReadiness. Before start() has stored a
        // handler this does nothing.
        GiveUpHandler handler;
        {
            std::lock_guard guard(mutex_);
            handler = onGiveUp_;
        }
        if (handler) handler(reason);
    }

    Watched<Record> record;
    std::atomic<bool> offersExclusion{true};
    // Unlocked and awake; shared with the canvases this capture makes.
    std::shared_ptr<std::atomic<bool>> screenAvailable = std::make_shared<std::atomic<bool>>(true);

private:
    void stopPusher() {
        // The thread looks at the flag once per turn, so the join can block the caller for the
        // rest of a 20 ms sleep. The joinable check lets the destructor run this again after
        // stop(), and lets it run when no thread was ever started.
        running_ = false;
        if (pusher_.joinable()) pusher_.join();
    }

    Made made_;
    std::optional<DesktopLayout> layout_;
    std::vector<std::uint32_t> canvasDisplayIDs_;
    std::recursive_mutex validity_;
    std::atomic<bool> valid_{true};
    // Guards the two handlers and the readiness values, which the test sets while the session's
    // executors read them. Validity has its own mutex because its lock is held while foreign steps
    // run.
    std::mutex mutex_;
    GiveUpHandler onGiveUp_;
    std::function<void()> onReadinessChange_;
    DisplayReadiness readiness_ = DisplayReadiness::ready(1, {fakeDisplay});
    bool lockStateUnknown_ = false;
    std::atomic<bool> running_{true};
    std::thread pusher_;
};

// What a client keeps about a host it paired with.
struct PinnedHost {
    // Compared with the key in the host's HelloAck; the result reaches the session machine as
    // `keyMatchesPinned`.
    Bytes publicKey;
    AuthorizationTier tier;
};

// A client device: the project's offering peer driven by the client session machine over its
// end of the signalling channel. All its work runs on its own strand.
// A client's channel that keeps what the client sent: what anyone on the network can see.
class OverheardChannel final : public SignalingChannel {
public:
    explicit OverheardChannel(std::shared_ptr<SignalingChannel> inner) : inner_(std::move(inner)) {}
    IncomingStream& incoming() override { return inner_->incoming(); }
    asio::awaitable<void> start() override { return inner_->start(); }
    asio::awaitable<void> send(SignalingMessage message) override {
        // Noted before the message is passed on, so it is kept even if the inner channel fails to
        // send it. This is an ordinary function, not a coroutine, so the note is made when send is
        // called, not when the result is awaited. The copy must be taken before the move below.
        sent.update([&](auto& v) { v.push_back(message); });
        return inner_->send(std::move(message));
    }
    asio::awaitable<void> close() override { return inner_->close(); }

    Watched<std::vector<SignalingMessage>> sent;

private:
    std::shared_ptr<SignalingChannel> inner_;
};

// Apart from closePeer and the waits, the public actions post a coroutine to the strand and return
// at once, so a test learns what came of them through `record`. Those coroutines hold a shared
// pointer to the client, which therefore has to be created through make().
class TestClient : public std::enable_shared_from_this<TestClient> {
public:
    struct Record {
        std::vector<SignalingMessage> signaling;
        // When each signalling message arrived, beside `signaling`.
        std::vector<std::chrono::steady_clock::time_point> signalingAt;
        // Set after the reading loop has drained the stream, so by then every message that arrived
        // is in `signaling`.
        bool signalingEnded = false;
        std::vector<ControlMessage> control;
        // When each control message arrived, beside `control`.
        std::vector<std::chrono::steady_clock::time_point> controlAt;
        std::vector<ClipboardMessage> clipboard;
        std::vector<Bytes> files;  // what arrived on "files", in order
        // A test reads the code here and gives it back through typeCode, playing the person who
        // types it.
        std::optional<std::string> codeEntry;  // the code the client asks its user to type
        std::optional<AuthorizationTier> pinnedTier;
        std::int64_t framesDecoded = 0;
        // When the signed offer went out and the first frame was decoded.
        std::optional<std::chrono::steady_clock::time_point> offerSentAt;
        std::optional<std::chrono::steady_clock::time_point> firstFrameAt;
        // Width and height of every decoded frame, in order.
        std::vector<std::pair<std::int32_t, std::int32_t>> frameSizes;
        // The luma of the newest decoded frame at the centres of a 4 x 4 grid, row by row.
        std::vector<std::uint8_t> frameLumaGrid;
        bool peerEnded = false;
        // Connected and the control channel open, as the client sees it, and since when.
        bool transportUp = false;
        std::optional<std::chrono::steady_clock::time_point> transportUpAt;
        ClientSessionState state = ClientSessionState::Idle{};

        // Reason of the first bye received. Empty also when signalling simply closed, which is how
        // tests tell a plain close from a bye.
        std::optional<std::string> byeReason() const {
            for (const auto& m : signaling) {
                if (auto bye = m.get<SignalingMessage::Bye>()) return bye->reason;
            }
            return std::nullopt;
        }
        // When the first signalling message of `kind` arrived.
        std::optional<std::chrono::steady_clock::time_point> firstSignalingAt(SignalingMessage::Kind kind) const {
            // Both lists grow in a single record update, so index i means the same message in
            // each.
            for (std::size_t i = 0; i < signaling.size() && i < signalingAt.size(); ++i) {
                if (signaling[i].kind() == kind) return signalingAt[i];
            }
            return std::nullopt;
        }
        // When the first control message of its kind arrived.
        template <class Case>
        std::optional<std::chrono::steady_clock::time_point> firstControlAt() const {
            for (std::size_t i = 0; i < control.size() && i < controlAt.size(); ++i) {
                if (control[i].get<Case>()) return controlAt[i];
            }
            return std::nullopt;
        }
        template <class Case>
        std::vector<Case> controlOf() const {
            std::vector<Case> found;
            for (const auto& m : control) {
                if (auto c = m.get<Case>()) found.push_back(*c);
            }
            return found;
        }
    };

    static std::shared_ptr<TestClient> make(EngineLoop& loop, std::shared_ptr<SignalingChannel> channel,
                                            std::shared_ptr<const SoftwareDeviceSigner> signer,
                                            std::optional<PinnedHost> pin, SessionCapabilities capabilities,
                                            std::vector<transport::DataChannelSpec> channels = hostChannels()) {
        // The constructor is private, out of reach of std::make_shared, hence the plain new.
        return std::shared_ptr<TestClient>(new TestClient(loop, std::move(channel), std::move(signer), std::move(pin),
                                                          capabilities, std::move(channels)));
    }
    // The data channels a client opens, as the host expects them.
    static std::vector<transport::DataChannelSpec> hostChannels() {
        // HostFixture::open gives its answering peer this same list, so a change here reaches both
        // ends. A test can make the ends differ by passing other channels to client().
        return {{"control"}, {"input"}, {"files"}, {"clipboard"}};
    }

    // The sink's callback holds a bare `this` and writes to `record`, so the sink goes before any
    // member does.
    ~TestClient() { frameSink_.reset(); }

    // Says hello and runs the handshake as far as the host lets it.
    void connect() {
        // Readers start before the Connect event is fed, so nobody has to worry about an answer
        // arriving unread. Call this once per client: another call would set a second pair of
        // loops on the same two streams.
        auto self = shared_from_this();
        onStrand([self]() -> asio::awaitable<void> {
            self->startReaders();
            ClientSessionEvent connect = ClientSessionEvent::Connect{};
            co_await self->feed(std::move(connect));
        });
    }
    // Before `connect`: the pairing nonce stays back once the transport is up, until
    // `sendPairingNonce`.
    void holdPairingNonce() { holdsNonce_ = true; }
    void sendPairingNonce() {
        // Works on either side of the transport coming up. If it is up, the nonce leaves now; if
        // not, sendNonceIfDue returns without sending, and transportMaybeUp sends it later because
        // the hold is gone.
        auto self = shared_from_this();
        onStrand([self]() -> asio::awaitable<void> {
            self->holdsNonce_ = false;
            co_await self->sendNonceIfDue();
        });
    }
    void typeCode(std::string code) {
        auto self = shared_from_this();
        onStrand([self, code]() -> asio::awaitable<void> {
            // The code is not checked here but goes to the machine as typed, so a test may pass a
            // wrong one.
            ClientSessionEvent event = ClientSessionEvent::CodeEntered{code};
            co_await self->feed(std::move(event));
        });
    }
    void sendControl(ControlMessage message) { send(message.encoded(), "control"); }
    // Sends raw bytes on a data channel, in order after what was sent before.
    void send(Bytes data, std::string label) {
        auto self = shared_from_this();
        onStrand([self, data = std::move(data), label = std::move(label)]() -> asio::awaitable<void> {
            // A failed send, for instance once the host has closed the connection, is dropped.
            // Tests judge by what the record shows, and a client whose host has left can go on
            // being used.
            try {
                co_await self->peer_->send(data, label);
            } catch (const std::exception&) {
            }
        });
    }
    void sendClipboard(ClipboardMessage message) {
        auto self = shared_from_this();
        onStrand([self, message]() -> asio::awaitable<void> {
            try {
                co_await self->peer_->send(message.encoded(), "clipboard");
            } catch (const std::exception&) {
            }
        });
    }
    void sendInput(Bytes message) {
        auto self = shared_from_this();
        onStrand([self, message]() -> asio::awaitable<void> {
            try {
                co_await self->peer_->send(message, "input");
            } catch (const std::exception&) {
            }
        });
    }
    void sendSignaling(SignalingMessage message) {
        // Goes straight to the channel, past the session machine. A bye sent this way therefore
        // leaves the client's own state as it was until something comes back.
        auto self = shared_from_this();
        onStrand([self, message]() -> asio::awaitable<void> {
            try {
                co_await self->channel_->send(message);
            } catch (const std::exception&) {
            }
        });
    }
    void closeChannel() {
        // Closes signalling without sending a bye and leaves the peer connection alone.
        auto self = shared_from_this();
        onStrand([self]() -> asio::awaitable<void> { co_await self->channel_->close(); });
    }
    // Closes the peer and waits until its engine has let go.
    void closePeer() {
        // Blocks the caller until the loop has finished the close, so it belongs on the test
        // thread and not in a coroutine of that loop. TearDown calls it for every registered
        // client, including those a test has closed already; an exception from it is ignored.
        try {
            loop_.await(peer_->close());
        } catch (const std::exception&) {
        }
    }

    bool waitFor(const std::function<bool(const Record&)>& done, std::chrono::nanoseconds within = deadline) {
        return record.waitFor(done, within);
    }

    const std::optional<PinnedHost>& pin() const { return pin_; }
    const SoftwareDeviceSigner& signer() const { return *signer_; }

    Watched<Record> record;

private:
    TestClient(EngineLoop& loop, std::shared_ptr<SignalingChannel> channel,
               std::shared_ptr<const SoftwareDeviceSigner> signer, std::optional<PinnedHost> pin,
               SessionCapabilities capabilities, std::vector<transport::DataChannelSpec> channels)
        : loop_(loop),
          strand_(asio::make_strand(loop.executor())),
          channel_(std::move(channel)),
          signer_(std::move(signer)),
          pin_(std::move(pin)),
          capabilities_(capabilities),
          peer_(WebRTCPeer::make(loop.executor(), WebRTCPeer::Role::offerer, std::move(channels), ICEConfiguration{},
                                 ScreenBitrateCaps::lan)) {}

    template <class Body>
    void onStrand(Body body) {
        // Coroutines on the strand take turns, which lets them share the handshake fields without
        // a mutex, but they can interleave at each co_await. Flags that prevent a repeat must
        // therefore be set before the await. `detached` discards an escaping exception, so one
        // thrown inside a reading loop would end that loop silently.
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    void startReaders() {
        // One loop reads signalling, the other the peer's events. Each awaits its handler before
        // taking the next item, so items of one stream are handled in order, while the two streams
        // may interleave. Both loops hold `self` and keep the client alive until their streams
        // end.
        auto self = shared_from_this();
        onStrand([self]() -> asio::awaitable<void> {
            while (auto message = co_await self->channel_->incoming().next(asio::use_awaitable)) {
                // Recorded before it is handled: a test may see a message here while the client
                // has yet to react to it.
                self->record.update([&](Record& r) {
                    r.signaling.push_back(*message);
                    r.signalingAt.push_back(std::chrono::steady_clock::now());
                });
                co_await self->receive(*message);
            }
            self->record.update([](Record& r) { r.signalingEnded = true; });
        });
        onStrand([self]() -> asio::awaitable<void> {
            while (auto event = co_await self->peer_->events().next(asio::use_awaitable)) {
                co_await self->receive(*event);
            }
            self->record.update([](Record& r) { r.peerEnded = true; });
        });
    }

    asio::awaitable<void> feed(ClientSessionEvent event) {
        // The machine moves first, the new state is published, then the actions run one after
        // another. A test that sees a state cannot conclude that the messages belonging to it have
        // gone out.
        auto actions = machine_.handle(event);
        record.update([&](Record& r) { r.state = machine_.state(); });
        for (const auto& action : actions) co_await carryOut(action);
    }

    asio::awaitable<void> carryOut(const ClientSessionAction& action) {
        using CA = ClientSessionAction;
        // Caught for each action separately, so after one fails feed() still carries out the rest.
        try {
            if (action.get<CA::SendHello>()) {
                // `pin_.has_value()` tells the host whether this client believes it is paired. Of
                // the nonce, the hello carries just the commitment; the nonce itself follows on
                // the control channel in sendNonceIfDue.
                co_await channel_->send(SignalingMessage::hello(
                    Hello(DeviceID(signer_->publicKey()), "Ana's tablet", signer_->publicKey(), veltoProtocolVersion,
                          ShortAuthString::commitment(nonce_), pin_.has_value(), capabilities_)));
            } else if (action.get<CA::SendOffer>()) {
                auto sdp = co_await peer_->createOffer();
                // Kept beyond the send because its fingerprint goes into the pairing transcript
                // later.
                offer_.emplace(sdp, *signer_);
                record.update([](Record& r) { r.offerSentAt = std::chrono::steady_clock::now(); });
                co_await channel_->send(SignalingMessage::offer(*offer_));
            } else if (auto entry = action.get<CA::ShowPairingEntry>()) {
                record.update([&](Record& r) { r.codeEntry = entry->code; });
            } else if (action.get<CA::SendProof>()) {
                // Needs `transcript_`, which receiveControl creates before it feeds CodeComputed.
                ControlMessage proof = ControlMessage::PairingProof{transcript_->proof()};
                co_await peer_->send(proof.encoded(), "control");
            } else if (auto pinHost = action.get<CA::PinHostKey>()) {
                // The pinned key is the one from the host's HelloAck, the same key the answer's
                // signature was checked with.
                pin_ = PinnedHost{helloAck_->publicKey, pinHost->tier};
                record.update([&](Record& r) { r.pinnedTier = pinHost->tier; });
            } else if (auto disconnect = action.get<CA::Disconnect>()) {
                // A client that was told bye does not answer; otherwise it says why it leaves.
                if (!remoteSaidBye_) co_await channel_->send(SignalingMessage::bye(disconnect->reason));
            }
        } catch (const std::exception&) {
            // The host may be gone already.
        }
    }

    asio::awaitable<void> receive(const SignalingMessage& message) {
        // Catching here, per message, keeps a failure from leaving startReaders' loop. Otherwise
        // later messages would go unread and `signalingEnded` would never be set.
        try {
            if (auto ack = message.get<HelloAck>()) {
                // Stored before the event is fed, since the actions that follow and the later
                // check of the answer read it.
                helloAck_ = *ack;
                // Three cases: empty when the client has no pin and so nothing to compare, true
                // when the host shows the pinned key, false when it shows another.
                std::optional<bool> keyMatchesPinned;
                if (pin_) keyMatchesPinned = pin_->publicKey == ack->publicKey;
                {
                    ClientSessionEvent event = ClientSessionEvent::HelloAck{ack->paired, keyMatchesPinned, ack->protocolVersion};
                    co_await feed(std::move(event));
                }
            } else if (auto answer = message.get<SignalingMessage::Answer>()) {
                answer_ = answer->sdp;
                // An answer that comes before any HelloAck, or whose signature does not fit the
                // host's key, counts as invalid. It is then not applied to the peer, but the
                // machine still hears of it as Answer{false}.
                bool valid = helloAck_ && answer->sdp.verify(helloAck_->publicKey);
                if (valid) co_await peer_->acceptAnswer(answer->sdp.sdp());
                {
                    ClientSessionEvent event = ClientSessionEvent::Answer{valid};
                    co_await feed(std::move(event));
                }
            } else if (auto candidate = message.get<ICECandidate>()) {
                co_await peer_->add(*candidate);
            } else if (auto bye = message.get<SignalingMessage::Bye>()) {
                // Must be set before the event is fed: a Disconnect among the resulting actions
                // checks it in carryOut to avoid answering a bye with a bye.
                remoteSaidBye_ = true;
                {
                    ClientSessionEvent event = ClientSessionEvent::RemoteBye{bye->reason};
                    co_await feed(std::move(event));
                }
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> receive(const WebRTCPeerEvent& event) {
        try {
            if (auto local = event.as<WebRTCPeerEvent::LocalCandidate>()) {
                co_await channel_->send(SignalingMessage::ice(local->candidate));
            } else if (auto state = event.as<WebRTCPeerEvent::ConnectionState>()) {
                // The connected state and the open control channel may come in either order. Each
                // sets its own flag and calls transportMaybeUp, which acts when both are there.
                if (state->state == transport::WebRTCPeerConnectionState::connected) {
                    peerConnected_ = true;
                    co_await transportMaybeUp();
                }
            } else if (auto open = event.as<WebRTCPeerEvent::ChannelOpen>()) {
                if (open->label == "control") {
                    controlOpen_ = true;
                    co_await transportMaybeUp();
                }
            } else if (auto message = event.as<WebRTCPeerEvent::Message>()) {
                // A message that does not decode throws into the catch below, and the loop goes on
                // with the next event. Messages on "files" are stored as raw bytes for the test to
                // decode.
                if (message->label == "control") co_await receiveControl(ControlMessage::decode(message->data));
                if (message->label == "clipboard") {
                    auto clipboard = ClipboardMessage::decode(message->data);
                    record.update([&](Record& r) { r.clipboard.push_back(std::move(clipboard)); });
                }
                if (message->label == "files") record.update([&](Record& r) { r.files.push_back(message->data); });
            } else if (auto track = event.as<WebRTCPeerEvent::RemoteVideoTrack>()) {
                // The client owns the sink, so capturing `self` here would make a cycle that keeps
                // both alive. The bare `this` is why the destructor resets the sink.
                frameSink_ = transport::RemoteFrameSink::attach(track->track, [this](const transport::DecodedI420Frame& frame) {
                    std::vector<std::uint8_t> grid;
                    for (int row = 0; row < 4; ++row) {
                        for (int column = 0; column < 4; ++column) {
                            // Centre of a grid cell, in integer arithmetic. A 640 x 360 frame is
                            // sampled at x = 80, 240, 400, 560 and y = 45, 135, 225, 315. On a
                            // 1280-wide canvas of two displays, x = 160 and 480 fall on the left
                            // one, 800 and 1120 on the right one.
                            int x = frame.width * (2 * column + 1) / 8, y = frame.height * (2 * row + 1) / 8;
                            grid.push_back(frame.dataY[y * frame.strideY + x]);
                        }
                    }
                    record.update([&](Record& r) {
                        // Has to come before the increment, while zero still means that no frame
                        // has been decoded.
                        if (r.framesDecoded == 0) r.firstFrameAt = std::chrono::steady_clock::now();
                        ++r.framesDecoded;
                        r.frameSizes.emplace_back(frame.width, frame.height);
                        r.frameLumaGrid = std::move(grid);
                    });
                });
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> transportMaybeUp() {
        // The first call finds one half missing and returns; the one that completes the pair goes
        // on. `transportUp_` turns away later calls, such as a repeated connected event, so
        // IceConnected is fed once.
        if (!peerConnected_ || !controlOpen_ || transportUp_) co_return;
        transportUp_ = true;
        record.update([](Record& r) {
            r.transportUp = true;
            r.transportUpAt = std::chrono::steady_clock::now();
        });
        {
            ClientSessionEvent event = ClientSessionEvent::IceConnected{};
            // Fed before the nonce is considered, because sendNonceIfDue looks at the state the
            // machine is in after this event.
            co_await feed(std::move(event));
        }
        co_await sendNonceIfDue();
    }

    // A new client sends its nonce once the transport is up, unless the test holds it back.
    asio::awaitable<void> sendNonceIfDue() {
        // Reached from transportMaybeUp and from sendPairingNonce, so it checks everything itself:
        // transport up, not held back, not sent yet.
        if (!transportUp_ || holdsNonce_ || nonceSent_) co_return;
        if (auto connecting = machine_.state().get<ClientSessionState::Connecting>(); connecting && !connecting->paired) {
            // Set before the await. While the send is suspended, the other caller may run on the
            // strand and would otherwise send the nonce a second time.
            nonceSent_ = true;
            ControlMessage nonce = ControlMessage::PairingNonce{nonce_};
            co_await peer_->send(nonce.encoded(), "control");
        }
    }

    asio::awaitable<void> receiveControl(ControlMessage message) {
        record.update([&](Record& r) {
            r.control.push_back(message);
            r.controlAt.push_back(std::chrono::steady_clock::now());
        });
        if (auto hostNonce = message.get<ControlMessage::HostPairingNonce>()) {
            // Relies on the order of the handshake: the offer, the answer and the HelloAck must be
            // stored by now, as they are dereferenced unchecked. The control channel that carries
            // this message comes up only after offer and answer were exchanged.
            transcript_ = PairingTranscript::make(offer_->fingerprint(), answer_->fingerprint(), signer_->publicKey(),
                                                  helloAck_->publicKey, nonce_, ShortAuthString::commitment(nonce_),
                                                  hostNonce->data, helloAck_->hostNonceCommitment);
            // If no transcript can be made, CodeComputed is not fed and no code or proof comes out
            // of this message.
            if (transcript_) {
                ClientSessionEvent event = ClientSessionEvent::CodeComputed{transcript_->code()};
                co_await feed(std::move(event));
            }
        } else if (auto result = message.get<ControlMessage::PairingResult>()) {
            {
                ClientSessionEvent event = ClientSessionEvent::PairingResult{result->result};
                co_await feed(std::move(event));
            }
        } else if (auto tier = message.get<ControlMessage::Tier>()) {
            {
                ClientSessionEvent event = ClientSessionEvent::Tier{tier->tier};
                co_await feed(std::move(event));
            }
        }
    }

    EngineLoop& loop_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<SignalingChannel> channel_;
    std::shared_ptr<const SoftwareDeviceSigner> signer_;
    std::optional<PinnedHost> pin_;
    SessionCapabilities capabilities_;
    std::shared_ptr<WebRTCPeer> peer_;
    ClientSessionMachine machine_;
    // Made once per client and not to be replaced: the commitment in the hello, the nonce sent
    // later and the transcript must all rest on the same bytes.
    Bytes nonce_ = ShortAuthString::makeNonce();
    std::optional<HelloAck> helloAck_;
    std::optional<SignedSDP> offer_;
    std::optional<SignedSDP> answer_;
    std::optional<PairingTranscript> transcript_;
    bool peerConnected_ = false;
    bool controlOpen_ = false;
    bool transportUp_ = false;
    // holdPairingNonce writes this directly from the test thread, not through the strand, which is
    // why it must be called before connect().
    bool holdsNonce_ = false;
    bool nonceSent_ = false;
    bool remoteSaidBye_ = false;
    std::unique_ptr<transport::RemoteFrameSink> frameSink_;
};

// What a client asks for: single-display capture with sound, clipboard and file transfer.
inline const SessionCapabilities clientCapabilities{true, true, true, true, 45000, 45000};

// The host side: what the host service would hold and hand every session.
class HostFixture : public ::testing::Test {
protected:
    // Copied freely: open() returns one copy and keeps another for TearDown. Everything that
    // changes sits behind shared pointers, so all copies see the same captures and the same end.
    struct Session {
        std::shared_ptr<HostSessionCoordinator> coordinator;
        std::shared_ptr<InMemorySignalingChannel> hostChannel;
        std::shared_ptr<InMemorySignalingChannel> clientChannel;
        std::shared_ptr<PairingPrompt> prompt;
        std::shared_ptr<WebRTCPeer> peer;
        // In the order they were made, single-display captures and canvases alike.
        std::shared_ptr<std::vector<std::shared_ptr<FakeScreenCapture>>> captures =
            std::make_shared<std::vector<std::shared_ptr<FakeScreenCapture>>>();
        std::shared_ptr<CancellableTask> task;
        std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
        // Must stay below `ended`, which its initializer uses. A promise gives out its future
        // once, so the shared form is what lets several copies wait on it, and wait repeatedly.
        std::shared_future<void> endedFuture = ended->get_future().share();
        std::shared_ptr<std::mutex> capturesMutex = std::make_shared<std::mutex>();

        bool waitForEnd(std::chrono::nanoseconds within = deadline) const {
            // True says that the session's task has finished, not that it finished well. With a
            // zero wait this is a plain check, as in TearDown.
            return endedFuture.wait_for(within) == std::future_status::ready;
        }
        std::shared_ptr<FakeScreenCapture> capture() const {
            std::lock_guard guard(*capturesMutex);
            // The newest capture, so the canvas once the session has made one, and null before any
            // capture exists. The lock is needed because the factory runs on the session's side
            // while the test asks.
            return captures->empty() ? nullptr : captures->back();
        }
    };

    void SetUp() override {
        // The sink captures this fixture and replaces the one in force, so the previous one is
        // kept and put back in TearDown. A derived SetUp that overrides this one has to call it.
        previousSink = Log::setSink([this](const LogRecord& line) { logLines.update([&](auto& v) { v.push_back(line); }); });
    }

    void TearDown() override {
        // Closing the peers comes first and may already end some sessions. Those still running are
        // cancelled and waited for, because they use the fixture's members, some through bare
        // pointers.
        for (auto& client : clients) client->closePeer();
        for (auto& session : sessions) {
            if (!session.waitForEnd(0s)) {
                session.task->cancel();
                session.waitForEnd();
            }
        }
        clients.clear();
        sessions.clear();
        // Nothing runs on the executors any more once the fixture's members go away.
        mainThread.stop();
        loop.stop();
        // Put back after both loops have stopped, as work running there could still log into this
        // fixture.
        Log::setSink(previousSink);
    }

    // Makes a session as the host service would and starts its task.
    Session open(std::function<void(HostSessionCoordinator::Configuration&)> adjust = {}) {
        Session session;
        auto [hostChannel, clientChannel] = InMemorySignalingChannel::makePair();
        session.hostChannel = hostChannel;
        session.clientChannel = clientChannel;
        session.prompt = PairingPrompt::make("", presenter);
        session.peer = WebRTCPeer::make(loop.executor(), WebRTCPeer::Role::answerer, TestClient::hostChannels(),
                                        ICEConfiguration{}, ScreenBitrateCaps::lan);
        HostSessionCoordinator::Configuration c;
        c.sessionID = UUID::random();
        c.channel = hostChannel;
        c.signer = hostSigner;
        c.hostName = "Studio";
        c.pairStore = pairStore;
        auto captures = session.captures;
        auto capturesMutex = session.capturesMutex;
        // Captures the shared list and its mutex rather than the local `session`, which is gone
        // once open() returns. The same function records captures from the factory and the
        // canvases those captures make.
        FakeScreenCapture::Made remember = [captures, capturesMutex](std::shared_ptr<FakeScreenCapture> capture) {
            std::lock_guard guard(*capturesMutex);
            captures->push_back(std::move(capture));
        };
        // `canvasDisplayIDs` is copied now, so a test must set it before open(). `screenAvailable`
        // is a shared flag, so storing false in it later reaches every capture of every session,
        // canvases included.
        c.captureFactory = [remember, ids = canvasDisplayIDs,
                            available = screenAvailable]() -> std::shared_ptr<ScreenCaptureSession> {
            auto capture = std::make_shared<FakeScreenCapture>(remember, std::nullopt, ids);
            capture->screenAvailable = available;
            remember(capture);
            return capture;
        };
        c.sleepGuard = sleepGuard;
        c.diagnostics = diagnostics;
        c.eventPoster = eventPoster;
        c.prompt = session.prompt;
        c.clipboardBackend = clipboard;
        c.peer = session.peer;
        c.pairingSlots = pairingSlots;
        c.preAuthSources = preAuthSources;
        c.pairingThrottle = throttle;
        c.controllingSlot = controllingSlot;
        c.hostNonce = ShortAuthString::makeNonce();
        c.inbox = std::make_shared<SessionInbox>();
        c.executor = loop.executor();
        c.mainExecutor = mainThread.executor();
        // A bare pointer to a fixture member, like `supportDiagnostics` below: the session must
        // have ended before the fixture goes.
        c.sleeper = &sleeper;
        c.supportDiagnostics = &support;
        // Runs after all defaults are set and before the coordinator exists, so a test can replace
        // any of them. The Session's own fields keep the defaults: a test that swaps `c.channel`
        // must not expect `hostChannel` to follow.
        if (adjust) adjust(c);
        // After `adjust`, so that a changed session id is the one counted, and before `c` is moved
        // away on the next statement.
        preAuthSources->acquire(c.sessionID, std::string("127.0.0.1"));
        session.coordinator = HostSessionCoordinator::make(std::move(c));
        // The completion handler ignores the exception it is given, so `ended` is fulfilled when
        // the coordinator returns and also when it throws.
        session.task = CancellableTask::spawn(
            loop.executor(), [coordinator = session.coordinator] { return coordinator->start(); },
            [ended = session.ended](std::exception_ptr) { ended->set_value(); });
        sessions.push_back(session);
        return session;
    }

    std::shared_ptr<TestClient> client(const Session& session, std::optional<PinnedHost> pin = std::nullopt,
                                       std::shared_ptr<const SoftwareDeviceSigner> signer = nullptr,
                                       SessionCapabilities capabilities = clientCapabilities,
                                       std::vector<transport::DataChannelSpec> channels = TestClient::hostChannels()) {
        // Without a signer the client is a new device with a fresh key. To return as a known
        // device, a test passes the earlier signer along with the pin.
        if (!signer) signer = std::make_shared<SoftwareDeviceSigner>();
        auto made = TestClient::make(loop, session.clientChannel, std::move(signer), std::move(pin), capabilities,
                                     std::move(channels));
        // Registered so that TearDown closes its peer. A test that calls TestClient::make itself,
        // to use another channel, has to add the client to this list too.
        clients.push_back(made);
        return made;
    }

    // Runs `step` on the main thread and waits for it.
    template <class Step>
    auto onMain(Step step) {
        // The step travels as the coroutine's parameter, so it lives as long as the coroutine.
        return mainThread.await([](Step s) -> asio::awaitable<decltype(step())> { co_return s(); }(std::move(step)));
    }

    // The host user approves once the client has proved the code.
    void approve(const Session& session, AuthorizationTier tier) {
        // Approval has to wait for the proof, and the prompt is read on the main thread, where it
        // is also changed below. A failed ASSERT leaves this helper but not the test that called
        // it.
        ASSERT_TRUE(waitUntil([&] { return onMain([prompt = session.prompt] { return prompt->proofReceived(); }); }));
        onMain([prompt = session.prompt, tier] {
            // The tier is chosen first, since approve() takes no tier of its own.
            prompt->setSelectedTier(tier);
            prompt->approve();
            return true;
        });
    }

    static bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds within = deadline) {
        auto end = std::chrono::steady_clock::now() + within;
        // The condition is tried before the clock is looked at, so it runs at least once even with
        // a zero limit. Meant for state outside a Watched, which has to be polled.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool logged(const std::string& text) {
        // Finds the text anywhere in a message, with the category ignored. It looks at what has
        // been logged so far and does not wait, so a line that may come later needs waitUntil
        // around it.
        for (const auto& line : logLines.snapshot()) {
            if (line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    EngineLoop loop;
    EngineLoop mainThread;
    // The sessions' timers run out when a test advances this, not with real time. To get past the
    // linger after a bye, a test waits for that sleep to begin and then advances by its length.
    ManualTaskSleeper sleeper;
    // One key for all sessions of a test, so a pin taken in one session still matches the host in
    // the next. The pair store is shared in the same way.
    std::shared_ptr<SoftwareDeviceSigner> hostSigner = std::make_shared<SoftwareDeviceSigner>();
    std::shared_ptr<InMemoryPairStore> pairStore = std::make_shared<InMemoryPairStore>();
    std::shared_ptr<RecordingPairingPresenter> presenter = std::make_shared<RecordingPairingPresenter>();
    std::shared_ptr<RecordingPowerAssertionBackend> powerBackend = std::make_shared<RecordingPowerAssertionBackend>();
    std::shared_ptr<DisplaySleepGuard> sleepGuard = std::make_shared<DisplaySleepGuard>(powerBackend, "Morrowglint Host session");
    std::shared_ptr<HostDiagnostics> diagnostics = std::make_shared<HostDiagnostics>();
    std::shared_ptr<RecordingEventPoster> eventPoster = std::make_shared<RecordingEventPoster>();
    // The desktop's clipboard; the sessions use it on the main thread only.
    std::shared_ptr<InMemoryClipboardBackend> clipboard = std::make_shared<InMemoryClipboardBackend>();
    std::shared_ptr<PairingSlots> pairingSlots = std::make_shared<PairingSlots>();
    std::shared_ptr<PreAuthSources> preAuthSources = std::make_shared<PreAuthSources>(100, 100);
    // The throttle's clock, starting at 0 and moved by the test: adding 1,000,000,000 lets one
    // second pass. Atomic because it can be read on another thread, and declared before
    // `throttle`, whose clock function reads it.
    std::atomic<std::int64_t> throttleNanos{0};
    std::shared_ptr<PairingThrottle> throttle = std::make_shared<PairingThrottle>(
        PairingThrottle::Limits{}, [this] { return PairingThrottle::Instant(std::chrono::nanoseconds(throttleNanos.load())); });
    // Shared by all sessions of the fixture, so two sessions open at once compete for the same
    // slot.
    std::shared_ptr<ControllingSlot> controllingSlot = std::make_shared<ControllingSlot>();
    // The displays of every canvas a session makes.
    std::vector<std::uint32_t> canvasDisplayIDs{1};
    // Whether the screen of every capture a session makes can take input.
    std::shared_ptr<std::atomic<bool>> screenAvailable = std::make_shared<std::atomic<bool>>(true);
    SupportDiagnostics support{128, 900, 60, 65536, [] { return 0.0; }};
    Watched<std::vector<LogRecord>> logLines;
    Log::Sink previousSink;
    std::vector<Session> sessions;
    std::vector<std::shared_ptr<TestClient>> clients;
};

}  // namespace velto::host::sessiontest
