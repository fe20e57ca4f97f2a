/*
 * Runs one libwebrtc peer connection behind awaitable operations. make builds the peer; the
 * operations then enter its strand through onStrand, where its state is read and changed, and wait
 * for the stack through awaitEngine, which brings a completion back as a value or an exception. An
 * answerer goes through acceptOffer, an offerer through createOffer and then acceptAnswer, and
 * remote candidates that come earlier are held until the remote description is set. closeNow ends
 * the session and may run while an operation is suspended, which is why operations keep their own
 * reference to the connection and some test the closed flag again.
 */
#include "VeltoTransport/Peer/WebRTCPeer.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_parameters.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "api/transport/bitrate_settings.h"
#include "pc/session_description.h"

#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Peer/CodecPreference.h"
#include "VeltoTransport/Peer/PeerConnectionFactories.h"
#include "VeltoTransport/Peer/PeerLog.h"
#include "VeltoTransport/Peer/PeerObserver.h"
#include "VeltoTransport/Peer/WebRTCPeerEngine.h"
#include "VeltoTransport/Peer/WebRTCEngine.h"

namespace velto::transport {

namespace asio = boost::asio;

namespace {

// Peers whose engine objects exist: the engine may be closed only when none is left.
std::atomic<int> livePeers{0};

// A null pointer stands for success, so the observers below can pass the result on without a
// branch of their own.
std::exception_ptr stackError(const webrtc::RTCError& error) {
    if (error.ok()) return nullptr;
    return std::make_exception_ptr(WebRTCStackError(webrtc::ToString(error.type()), error.message()));
}

// Carries one completion of the stack back to the awaiting operation, on the operation's own
// executor. The stack may call it on any of its threads; a completion it drops without a call
// fails the operation instead of leaving it waiting for ever.
template <class T>
class EngineReply {
public:
    // The handler's type is hidden behind StateBase, so an observer of the stack can hold an
    // EngineReply<T> without knowing which coroutine waits. Copies share one State, and a dropped
    // completion is noticed when the last copy goes.
    template <class Handler>
    explicit EngineReply(Handler handler) : state_(std::make_shared<State<Handler>>(std::move(handler))) {}

    // Only the first call through any of the copies delivers something; later ones find the
    // handler already taken.
    void operator()(std::exception_ptr error, T value) const noexcept { state_->complete(error, std::move(value)); }

private:
    struct StateBase {
        virtual ~StateBase() = default;
        virtual void complete(std::exception_ptr error, T value) noexcept = 0;
    };

    template <class Handler>
    struct State final : StateBase {
        using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                           asio::execution::outstanding_work.tracked));
        // Guards the two optionals below, so that two competing completions cannot both take the
        // handler.
        std::mutex mutex;
        // Tracked outstanding work on the operation's executor. While the stack alone holds the
        // operation nothing is queued there, and without this the execution context could run out
        // of work and stop before the reply comes.
        std::optional<Work> work;
        // Empty once a completion has taken it; this is what marks the reply as used.
        std::optional<Handler> handler;

        // Members are initialised in the order they are declared, so work reads the executor from
        // h before h is moved into handler. Swapping the two declarations would read a moved-from
        // handler.
        explicit State(Handler h)
            : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}

        // After an ordinary completion the handler is gone and this call does nothing. T{} is a
        // filler beside the error, so T must be default constructible.
        ~State() override {
            complete(std::make_exception_ptr(WebRTCStackError("INTERNAL_ERROR", "the stack dropped the operation")), T{});
        }

        void complete(std::exception_ptr error, T value) noexcept override {
            std::optional<Handler> taken;
            std::optional<Work> executor;
            {
                // The lock covers just the taking. The handler is posted after it is released, so
                // foreign code does not run under the mutex.
                std::lock_guard guard(mutex);
                if (handler) taken.emplace(std::move(*handler));
                if (work) executor.emplace(std::move(*work));
                handler.reset();
                work.reset();
            }
            if (!taken) return;
            // The function is noexcept, so an exception that left it would end the process. A post
            // that throws is logged here instead.
            try {
                // Posting resumes the coroutine on its own executor instead of on the stack's
                // thread, which returns at once. The local executor keeps the work tracked until
                // the handler is queued.
                asio::post(*executor, [h = std::move(*taken), error, value = std::move(value)]() mutable {
                    std::move(h)(error, std::move(value));
                });
            } catch (...) {
                peerLog().fault("a completion of the stack could not be delivered");
            }
        }
    };
    std::shared_ptr<StateBase> state_;
};

// The completion signature starts with an exception_ptr, so use_awaitable throws a non-null one
// from the co_await and otherwise yields the value. What start captures by reference must live
// until it has been called, hence callers await the result in the same expression.
template <class T, class Start>
asio::awaitable<T> awaitEngine(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        [start = std::move(start)](auto handler) mutable { start(EngineReply<T>(std::move(handler))); },
        asio::use_awaitable);
}

using Done = std::monostate;
using Description = std::unique_ptr<webrtc::SessionDescriptionInterface>;
using StatsReport = rtc::scoped_refptr<const webrtc::RTCStatsReport>;

// The stack holds this object by reference count. If it lets go without completing, the reply
// inside is destroyed too and the waiting operation fails through State's destructor; the other
// observers below rely on the same.
class RemoteDescriptionDone : public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit RemoteDescriptionDone(EngineReply<Done> reply) : reply_(std::move(reply)) {}
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { reply_(stackError(error), {}); }

private:
    EngineReply<Done> reply_;
};

class LocalDescriptionDone : public webrtc::SetLocalDescriptionObserverInterface {
public:
    explicit LocalDescriptionDone(EngineReply<Done> reply) : reply_(std::move(reply)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { reply_(stackError(error), {}); }

private:
    EngineReply<Done> reply_;
};

class DescriptionCreated : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit DescriptionCreated(EngineReply<Description> reply) : reply_(std::move(reply)) {}
    // The stack hands over ownership with the raw pointer, so it is wrapped at once and freed even
    // if the waiting operation no longer takes it.
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override { reply_(nullptr, Description(description)); }
    // The null description travels beside an error, so the awaiting code sees the exception and
    // not the null.
    void OnFailure(webrtc::RTCError error) override { reply_(stackError(error), nullptr); }

private:
    EngineReply<Description> reply_;
};

// The statistics callback has no failure form, so the error is null here and the callers test the
// report itself.
class StatsDelivered : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsDelivered(EngineReply<StatsReport> reply) : reply_(std::move(reply)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        reply_(nullptr, report);
    }

private:
    EngineReply<StatsReport> reply_;
};

// Turns the parser's null result into an exception carrying its description, so callers can use
// the returned pointer without a test.
Description parseDescription(webrtc::SdpType type, const std::string& sdp) {
    webrtc::SdpParseError error;
    auto description = webrtc::CreateSessionDescription(type, sdp, &error);
    if (!description) throw WebRTCStackError("INVALID_PARAMETER", error.description);
    return description;
}

// The peer refuses received messages over maxMessageBytes, so its description says so: the
// engine would announce 262144 and a peer that trusted it would lose the session.
void announceMessageLimit(webrtc::SessionDescriptionInterface& description) {
    // Audio and video sections give null from as_sctp and are passed over. This has to run before
    // sdpText, or the text sent to the other side would lack the limit.
    for (auto& content : description.description()->contents()) {
        if (auto* sctp = content.media_description() ? content.media_description()->as_sctp() : nullptr) {
            sctp->set_max_message_size(static_cast<int>(WebRTCPeerLimits::maxMessageBytes));
        }
    }
}

std::string sdpText(const webrtc::SessionDescriptionInterface& description) {
    std::string text;
    description.ToString(&text);
    return text;
}

// Takes the first match in the connection's own order and null when there is none, which the
// callers treat as a missing media section.
rtc::scoped_refptr<webrtc::RtpTransceiverInterface> firstTransceiver(webrtc::PeerConnectionInterface& connection,
                                                                     cricket::MediaType type) {
    for (auto& transceiver : connection.GetTransceivers()) {
        if (transceiver->media_type() == type) return transceiver;
    }
    return nullptr;
}

// The integer kinds all become double, so that rules need to read one number type; counts above
// 2^53 lose their lowest digits. The member must be defined, because its value is dereferenced.
// Kinds without a case, such as sequences, become Other.
PeerStatisticsEntry::Value statisticsValue(const webrtc::RTCStatsMemberInterface& member) {
    using M = webrtc::RTCStatsMemberInterface;
    switch (member.type()) {
    case M::kBool: return *member.cast_to<webrtc::RTCStatsMember<bool>>();
    case M::kInt32: return static_cast<double>(*member.cast_to<webrtc::RTCStatsMember<int32_t>>());
    case M::kUint32: return static_cast<double>(*member.cast_to<webrtc::RTCStatsMember<uint32_t>>());
    case M::kInt64: return static_cast<double>(*member.cast_to<webrtc::RTCStatsMember<int64_t>>());
    case M::kUint64: return static_cast<double>(*member.cast_to<webrtc::RTCStatsMember<uint64_t>>());
    case M::kDouble: return *member.cast_to<webrtc::RTCStatsMember<double>>();
    case M::kString: return *member.cast_to<webrtc::RTCStatsMember<std::string>>();
    default: return PeerStatisticsEntry::Other{};
    }
}

PeerStatisticsReport statisticsReport(const webrtc::RTCStatsReport& report) {
    PeerStatisticsReport entries;
    for (const webrtc::RTCStats& stats : report) {
        PeerStatisticsEntry entry{stats.type(), {}};
        for (const auto* member : stats.Members()) {
            // Undefined members are left out, so a missing key means the stack did not report the
            // value, which readers can tell from a zero.
            if (member->is_defined()) entry.values.emplace(member->name(), statisticsValue(*member));
        }
        entries.emplace(stats.id(), std::move(entry));
    }
    return entries;
}

// The result points into the report, so the caller has to keep the report referenced while using
// it. Only "kind" is looked at, and its type is tested before the cast because cast_to expects the
// matching kind.
const webrtc::RTCStats* firstVideoEntry(const webrtc::RTCStatsReport& report, const char* type) {
    for (const webrtc::RTCStats& stats : report) {
        if (std::string_view(stats.type()) != type) continue;
        for (const auto* member : stats.Members()) {
            if (std::string_view(member->name()) == "kind" && member->is_defined() &&
                member->type() == webrtc::RTCStatsMemberInterface::kString &&
                *member->cast_to<webrtc::RTCStatsMember<std::string>>() == "video") {
                return &stats;
            }
        }
    }
    return nullptr;
}

// A member that exists but is undefined counts as missing, so callers may dereference what they
// get.
const webrtc::RTCStatsMemberInterface* member(const webrtc::RTCStats& stats, std::string_view name) {
    for (const auto* m : stats.Members()) {
        if (m->name() == name && m->is_defined()) return m;
    }
    return nullptr;
}

// Nothing is converted: a number under this name gives an empty result.
std::optional<std::string> textMember(const webrtc::RTCStats& stats, std::string_view name) {
    const auto* m = member(stats, name);
    if (!m || m->type() != webrtc::RTCStatsMemberInterface::kString) return std::nullopt;
    return *m->cast_to<webrtc::RTCStatsMember<std::string>>();
}

// A statistics number as an integer: truncated, 0 when missing, not a number or not finite,
// clamped into the 64-bit range.
std::int64_t integerMember(const webrtc::RTCStats& stats, std::string_view name) {
    const auto* m = member(stats, name);
    if (!m) return 0;
    auto value = statisticsValue(*m);
    const double* number = std::get_if<double>(&value);
    if (!number || !std::isfinite(*number)) return 0;
    constexpr double limit = 9.2233720368547748e18;  // the largest double below 2^63
    // Converting a double outside the integer's range is undefined, so the clamp comes before the
    // cast: 1279.9 gives 1279, and 1e30 gives 9223372036854774784.
    return static_cast<std::int64_t>(std::clamp(std::trunc(*number), -limit, limit));
}

}  // namespace


namespace {

// Hands the newest screen frame on again while capture pushes nothing, for as long as the
// peer is open.
asio::awaitable<void> repeatIdleFrames(std::weak_ptr<WebRTCPeer> weak, rtc::scoped_refptr<ScreenCastSource> source,
                                       std::function<bool(WebRTCPeer&)> isOpen) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(ScreenCastSource::idleRepeat);
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // The peer is locked after the wait and let go at the end of each pass, so the sleeping
        // loop does not keep it alive. Once the peer is closed or gone, the loop ends when the
        // current wait runs out.
        auto peer = weak.lock();
        if (error || !peer || !isOpen(*peer)) co_return;
        source->repeatIfIdle();
    }
}

}  // namespace

std::shared_ptr<WebRTCPeer> WebRTCPeer::make(Executor executor, Role role, std::vector<DataChannelSpec> channels,
                                             const std::vector<std::string>& iceServers, ScreenBitrateCaps videoCaps) {
    std::vector<ICEServer> servers;
    // All the URLs share one server entry without credentials. An empty list adds no entry, so the
    // connection gathers without STUN or TURN.
    if (!iceServers.empty()) servers.push_back(ICEServer{iceServers, std::nullopt, std::nullopt});
    return make(std::move(executor), role, std::move(channels), ICEConfiguration{std::move(servers), {}, {}, {}},
                videoCaps);
}

// The order matters: the observer exists before the connection, which keeps a plain pointer to it
// and may call it from the start. The two handlers are set last. They reach the peer through its
// strand, because the stack calls them on its own threads.
std::shared_ptr<WebRTCPeer> WebRTCPeer::make(Executor executor, Role role, std::vector<DataChannelSpec> channels,
                                             const ICEConfiguration& iceConfiguration, ScreenBitrateCaps videoCaps) {
    auto [stream, continuation] = makeWebRTCPeerEventStream();
    std::shared_ptr<WebRTCPeer> peer(
        new WebRTCPeer(std::move(executor), role, std::move(channels), videoCaps, std::move(stream)));
    auto& engine = *peer->engine_;
    engine.continuation = std::move(continuation);

    const std::vector<DataChannelSpec> noChannels;
    // An answerer admits the channels it was told to expect. An offerer passes an empty list,
    // since it creates its channels itself in createOffer.
    engine.observer = PeerObserver::make(engine.continuation, role == Role::answerer ? peer->channelSpecs_ : noChannels);

    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    for (const auto& server : iceConfiguration.iceServers) {
        webrtc::PeerConnectionInterface::IceServer stackServer;
        stackServer.urls = server.urls;
        if (server.username) stackServer.username = *server.username;
        if (server.credential) stackServer.password = *server.credential;
        configuration.servers.push_back(std::move(stackServer));
    }
    // The code below works with transceivers, which the stack offers under Unified Plan. Gathering
    // once means candidates are not collected continually as networks change.
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;

    // Kept in the engine because the tracks made later must come from the same factory as the
    // connection.
    engine.factory = role == Role::answerer ? &PeerConnectionFactories::answerer() : &PeerConnectionFactories::offerer();
    auto connection = engine.factory->CreatePeerConnectionOrError(
        configuration, webrtc::PeerConnectionDependencies(engine.observer.get()));
    // Finishing the event stream tells its reader that nothing will come. The throw then destroys
    // the peer, whose destructor copes with the missing connection.
    if (!connection.ok()) {
        engine.observer->release();
        engine.continuation.finish();
        throw WebRTCPeerError::configurationRejected();
    }
    engine.connection = connection.MoveValue();
    // The weak pointer avoids a cycle, as the peer owns the observer that holds this handler. The
    // strand is captured by copy so that a late callback can still post after the peer is gone,
    // where the failed lock makes it do nothing.
    engine.observer->setOnFailure([weak = std::weak_ptr<WebRTCPeer>(peer), strand = peer->strand_] {
        asio::post(strand, [weak] {
            if (auto strong = weak.lock()) strong->closeNow();
        });
    });
    engine.observer->setOnBufferedAmountChange(
        [weak = std::weak_ptr<WebRTCPeer>(peer), strand = peer->strand_, waiting = engine.sendRoomWaiting] {
            // Buffered amounts drop often while data flows, so nothing is posted when nobody
            // waits. The counter is captured on its own, which lets this test run on the stack's
            // thread without touching the peer.
            if (waiting->load() == 0) return;
            asio::post(strand, [weak] {
                if (auto strong = weak.lock()) strong->wakeSendRoomWaiters();
            });
        });
    return peer;
}

WebRTCPeer::WebRTCPeer(Executor executor, Role role, std::vector<DataChannelSpec> channels, ScreenBitrateCaps videoCaps,
                       EventStream events)
    : strand_(asio::make_strand(std::move(executor))),
      events_(std::move(events)),
      role_(role),
      channelSpecs_(std::move(channels)),
      videoCaps_(videoCaps),
      engine_(std::make_unique<Engine>()) {
    // Counted in the constructor, so the destructor's decrement also balances a peer whose make
    // fails halfway.
    ++livePeers;
}

// No operation can be suspended here, because each holds a shared pointer to the peer. That is why
// the members are touched without going through the strand.
WebRTCPeer::~WebRTCPeer() {
    // The connection refers to the observer without owning it: close and drop the connection
    // while the observer still exists.
    if (engine_->observer) engine_->observer->release();
    // The connection is null when make threw before storing it.
    if (engine_->connection) engine_->connection->Close();
    engine_->continuation.finish();
    engine_->connection = nullptr;
    engine_->pendingCandidates.clear();
    engine_.reset();
    // Comes last, so closeWebRTCEngine can see zero only after this peer's engine objects are
    // gone.
    --livePeers;
}

bool closeWebRTCEngine() {
    if (livePeers.load() != 0) return false;
    PeerConnectionFactories::close();
    return true;
}

// A caller that gives up also stops a wait for send room on the strand.
template <class T, class Body>
WebRTCPeer::Awaitable<T> WebRTCPeer::onStrand(Body body) {
    // The strand is not held across a co_await: other operations, closeNow among them, can run
    // while one waits for the stack. State tested before an await may therefore have changed after
    // it.
    return callOn(strand_, std::move(body), CallCancellation::forwarded);
}

// The remote description has to be applied first, because it creates the transceivers that the two
// prepare steps look up. Those must finish before CreateAnswer, since the answer takes its
// directions from the transceivers. Bitrate caps and the audio switch follow once the answer is
// set locally.
WebRTCPeer::Awaitable<std::string> WebRTCPeer::acceptOffer(std::string sdp) {
    return onStrand<std::string>([self = shared_from_this(), sdp = std::move(sdp)]() -> Awaitable<std::string> {
        if (self->role_ != Role::answerer) throw WebRTCPeerError::wrongRole();
        if (self->isClosed_) throw WebRTCPeerError::closed();
        auto& engine = *self->engine_;
        // The connection stays referenced by this operation until it ends, whatever close() does meanwhile.
        auto connection = engine.connection;

        // Read from the offer as it arrived, before the video preference rewrites the text;
        // sampleVideoPath reports it later.
        self->peerOffersH264_ = offersH264Video(sdp);
        // An unreadable offer throws here, before the connection has been touched.
        auto offer = parseDescription(webrtc::SdpType::kOffer, preferredVideoFirstSDP(sdp));
        co_await awaitEngine<Done>([&](EngineReply<Done> reply) {
            connection->SetRemoteDescription(std::move(offer), rtc::make_ref_counted<RemoteDescriptionDone>(std::move(reply)));
        });
        self->flushPendingCandidates();
        self->prepareVideoSender();
        self->prepareAudioSender();

        auto answer = co_await awaitEngine<Description>([&](EngineReply<Description> reply) {
            connection->CreateAnswer(rtc::make_ref_counted<DescriptionCreated>(std::move(reply)).get(),
                                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
        });
        // The limit goes into the object first, so that the text returned to the caller and the
        // description set locally agree. The text is taken now because the object is moved away in
        // the next step.
        announceMessageLimit(*answer);
        std::string answerText = sdpText(*answer);
        co_await awaitEngine<Done>([&](EngineReply<Done> reply) {
            connection->SetLocalDescription(std::move(answer), rtc::make_ref_counted<LocalDescriptionDone>(std::move(reply)));
        });
        // Read here, on the strand: the engine adds gathered candidates to the live description.
        self->localFingerprint_ = SignedSDP::fingerprint(answerText);
        // The sender is null when the offer had no video section.
        if (engine.videoSender) self->applyBitrateCaps();
        // Audio is negotiated now but sends nothing until startAudio makes the encodings active.
        if (engine.audioSender) self->switchAudioSendingOff();
        co_return answerText;
    });
}

// Channels and transceivers are added before CreateOffer because the offer describes what the
// connection holds at that moment. A channel created afterwards would not bring a data section
// into this offer.
WebRTCPeer::Awaitable<std::string> WebRTCPeer::createOffer() {
    return onStrand<std::string>([self = shared_from_this()]() -> Awaitable<std::string> {
        if (self->role_ != Role::offerer) throw WebRTCPeerError::wrongRole();
        if (self->isClosed_) throw WebRTCPeerError::closed();
        auto& engine = *self->engine_;
        auto connection = engine.connection;

        for (const auto& wanted : self->channelSpecs_) {
            webrtc::DataChannelInit init;
            init.ordered = true;
            auto channel = connection->CreateDataChannelOrError(wanted.label, &init);
            if (!channel.ok() || !channel.value()) {
                throw WebRTCPeerError::negotiation("data channel " + wanted.label + " could not be created");
            }
            // Registered before the local description is set, so the observer is already the
            // delegate when the channel begins to change state.
            engine.observer->registerChannel(channel.MoveValue());
        }
        // Both media sections are receive-only, the counterpart of the send-only directions an
        // answerer sets in prepareVideoSender and prepareAudioSender.
        webrtc::RtpTransceiverInit receiveOnly;
        receiveOnly.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
        if (!connection->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, receiveOnly).ok()) {
            throw WebRTCPeerError::negotiation("video transceiver could not be added");
        }
        if (!connection->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, receiveOnly).ok()) {
            throw WebRTCPeerError::negotiation("audio transceiver could not be added");
        }

        auto offer = co_await awaitEngine<Description>([&](EngineReply<Description> reply) {
            connection->CreateOffer(rtc::make_ref_counted<DescriptionCreated>(std::move(reply)).get(),
                                    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
        });
        // The stereo change works on text, so the created offer is written out, changed and parsed
        // again. The limit is then put into the new object and the text produced once more, so
        // that offerText matches what is set locally.
        auto rewritten = parseDescription(webrtc::SdpType::kOffer, opusStereoSDP(sdpText(*offer)));
        announceMessageLimit(*rewritten);
        std::string offerText = sdpText(*rewritten);
        co_await awaitEngine<Done>([&](EngineReply<Done> reply) {
            connection->SetLocalDescription(std::move(rewritten), rtc::make_ref_counted<LocalDescriptionDone>(std::move(reply)));
        });
        self->localFingerprint_ = SignedSDP::fingerprint(offerText);
        co_return offerText;
    });
}

// Completes what createOffer began. If the stack refuses the answer, the exception leaves before
// the flush, so hasRemoteDescription_ is not set and candidates go on being held.
WebRTCPeer::Awaitable<void> WebRTCPeer::acceptAnswer(std::string sdp) {
    return onStrand<void>([self = shared_from_this(), sdp = std::move(sdp)]() -> Awaitable<void> {
        if (self->role_ != Role::offerer) throw WebRTCPeerError::wrongRole();
        if (self->isClosed_) throw WebRTCPeerError::closed();
        auto connection = self->engine_->connection;
        auto answer = parseDescription(webrtc::SdpType::kAnswer, sdp);
        co_await awaitEngine<Done>([&](EngineReply<Done> reply) {
            connection->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<RemoteDescriptionDone>(std::move(reply)));
        });
        self->flushPendingCandidates();
    });
}

// Runs on the strand without suspending, so no call of add can come between raising the flag and
// handing the list over. Held candidates go to the stack in the order they arrived, ahead of those
// added later.
void WebRTCPeer::flushPendingCandidates() {
    hasRemoteDescription_ = true;
    auto pending = std::move(engine_->pendingCandidates);
    // A moved-from vector has an unspecified content; clearing it makes the list certainly empty.
    engine_->pendingCandidates.clear();
    for (auto& candidate : pending) {
        // A rejected candidate is logged and the rest go on, since another one may still connect.
        // The callback captures nothing of the peer, so it may run after the peer is gone.
        engine_->connection->AddIceCandidate(std::move(candidate), [](webrtc::RTCError error) {
            if (!error.ok()) peerLog().error(std::string("buffered candidate rejected: ") + error.message());
        });
    }
}

// Must run between the remote description and the answer. An offer without video is logged and
// answered anyway, while a refused direction fails the whole operation.
void WebRTCPeer::prepareVideoSender() {
    auto& engine = *engine_;
    auto transceiver = firstTransceiver(*engine.connection, cricket::MEDIA_TYPE_VIDEO);
    if (!transceiver) {
        peerLog().error("offer has no video section; answering without video");
        return;
    }
    auto result = transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
    if (!result.ok()) throw WebRTCPeerError::negotiation(std::string("video direction: ") + result.message());
    // makeVideoSource may have created the source already; either way the track and the handed-out
    // video source share one ScreenCastSource.
    ensureScreenSource();
    auto track = engine.factory->CreateVideoTrack("screen", engine.screenSource.get());
    transceiver->sender()->SetTrack(track.get());
    // Set last, so a non-null sender means the track is attached; acceptOffer tests it before
    // applying the caps.
    engine.videoSender = transceiver->sender();
}

// Settles the direction without attaching a track. Since the answer already says that audio is
// sent, startAudio can add the track later without another negotiation.
void WebRTCPeer::prepareAudioSender() {
    auto& engine = *engine_;
    auto transceiver = firstTransceiver(*engine.connection, cricket::MEDIA_TYPE_AUDIO);
    if (!transceiver) {
        peerLog().notice("offer has no audio section; answering without audio");
        return;
    }
    auto result = transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
    if (!result.ok()) throw WebRTCPeerError::negotiation(std::string("audio direction: ") + result.message());
    engine.audioSender = transceiver->sender();
}

// Works on two levels: limits for each encoding of the video sender, and the minimum, start and
// maximum of the connection's bandwidth estimate. The parameters are read first and changed in
// place, because the stack accepts only a modified copy of what GetParameters returned.
void WebRTCPeer::applyBitrateCaps() {
    auto& engine = *engine_;
    auto parameters = engine.videoSender->GetParameters();
    for (auto& encoding : parameters.encodings) {
        encoding.min_bitrate_bps = static_cast<int>(videoCaps_.encodingMinBps);
        encoding.max_bitrate_bps = static_cast<int>(videoCaps_.encodingMaxBps);
    }
    engine.videoSender->SetParameters(parameters);
    webrtc::BitrateSettings bitrates;
    bitrates.min_bitrate_bps = static_cast<int>(videoCaps_.bweMinBps);
    bitrates.start_bitrate_bps = static_cast<int>(videoCaps_.bweStartBps);
    bitrates.max_bitrate_bps = static_cast<int>(videoCaps_.bweMaxBps);
    engine.connection->SetBitrate(bitrates);
}

void WebRTCPeer::switchAudioSendingOff() {
    auto& sender = *engine_->audioSender;
    auto parameters = sender.GetParameters();
    // Without this test an empty list would pass both loops and look like a successful switch.
    if (parameters.encodings.empty()) throw WebRTCPeerError::negotiation("audio sender has no encodings");
    for (auto& encoding : parameters.encodings) encoding.active = false;
    sender.SetParameters(parameters);
    // Read back from the sender, so that an encoding left active is reported as a failure instead
    // of sending unnoticed.
    for (const auto& encoding : sender.GetParameters().encodings) {
        if (encoding.active) throw WebRTCPeerError::negotiation("native audio sending state was not applied");
    }
}

// With a remote description the candidate goes to the stack and the caller learns its verdict.
// Before that it is held, and success only means that it was stored; a later rejection shows up in
// the log of flushPendingCandidates.
WebRTCPeer::Awaitable<void> WebRTCPeer::add(ICECandidate remoteCandidate) {
    return onStrand<void>([self = shared_from_this(), candidate = std::move(remoteCandidate)]() -> Awaitable<void> {
        if (self->isClosed_) throw WebRTCPeerError::closed();
        auto& engine = *self->engine_;
        webrtc::SdpParseError error;
        std::unique_ptr<webrtc::IceCandidateInterface> stackCandidate(webrtc::CreateIceCandidate(
            candidate.sdpMid.value_or(""), static_cast<int>(candidate.sdpMLineIndex), candidate.sdp, &error));
        // A malformed candidate fails this call and leaves the peer open.
        if (!stackCandidate) throw WebRTCStackError("INVALID_PARAMETER", error.description);

        if (self->hasRemoteDescription_) {
            auto connection = engine.connection;
            co_await awaitEngine<Done>([&](EngineReply<Done> reply) {
                // The callback owns a copy of the reply. If the stack destroys the callback
                // without calling it, the last copy goes and the operation fails instead of
                // hanging.
                connection->AddIceCandidate(std::move(stackCandidate),
                                            [reply](webrtc::RTCError result) { reply(stackError(result), {}); });
            });
            co_return;
        }
        // Keeps the memory held for an undescribed session bounded. With a limit of 3, the third
        // candidate is stored and the fourth closes the peer.
        if (engine.pendingCandidates.size() < maxPendingCandidates) {
            engine.pendingCandidates.push_back(std::move(stackCandidate));
            co_return;
        }
        peerLog().error("closing peer: more than " + std::to_string(maxPendingCandidates) +
                        " candidates before remote description");
        // Closed before the throw, so the session ends even if the caller ignores the error.
        self->closeNow();
        throw WebRTCPeerError::overflow();
    });
}

// Has no value to give before acceptOffer or createOffer has set its local description. Reading on
// the strand keeps it from overlapping with their write.
WebRTCPeer::Awaitable<std::optional<std::string>> WebRTCPeer::localFingerprint() {
    return onStrand<std::optional<std::string>>([self = shared_from_this()]() -> Awaitable<std::optional<std::string>> {
        co_return self->localFingerprint_;
    });
}

namespace {

// The voice-processing constraints as the engine's audio options.
cricket::AudioOptions audioOptions(const std::map<std::string, std::string>& constraints) {
    // Options whose key does not appear stay unset, which leaves the engine's own default in
    // force.
    cricket::AudioOptions options;
    for (const auto& [key, value] : constraints) {
        // Only the exact text "true" switches an option on; "True" or "1" switches it off.
        const bool on = value == "true";
        if (key == "echoCancellation" || key == "googEchoCancellation") options.echo_cancellation = on;
        else if (key == "googAutoGainControl") options.auto_gain_control = on;
        else if (key == "googNoiseSuppression") options.noise_suppression = on;
        else if (key == "googHighpassFilter") options.highpass_filter = on;
        else if (key == "googAudioMirroring") options.stereo_swapping = on;
        // Typing detection has no switch of its own here; without audio processing it never runs.
    }
    return options;
}

webrtc::DegradationPreference stackPreference(ScreenDegradationPreference preference) {
    switch (preference) {
    case ScreenDegradationPreference::balanced: return webrtc::DegradationPreference::BALANCED;
    case ScreenDegradationPreference::maintainResolution: return webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    case ScreenDegradationPreference::maintainFramerate: return webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
    }
    // Reached only by a value outside the enumerators. The switch has no default case, so a
    // compiler can warn when a new enumerator is not handled.
    return webrtc::DegradationPreference::BALANCED;
}

}  // namespace

// Made on the first call and handed out again on later ones. It may be called before the offer
// arrives, because prepareVideoSender picks up the same screenSource.
WebRTCPeer::Awaitable<std::shared_ptr<ScreenVideoSource>> WebRTCPeer::makeVideoSource() {
    return onStrand<std::shared_ptr<ScreenVideoSource>>(
        [self = shared_from_this()]() -> Awaitable<std::shared_ptr<ScreenVideoSource>> {
            auto& engine = *self->engine_;
            if (!engine.screenVideoSource) {
                self->ensureScreenSource();
                engine.screenVideoSource = makeScreenVideoSource(engine.screenSource);
            }
            co_return engine.screenVideoSource;
        });
}

// Attaches the track if needed and makes the encodings active, undoing switchAudioSendingOff. It
// needs the applied offer, since the audio transceiver comes from there.
WebRTCPeer::Awaitable<void> WebRTCPeer::startAudio() {
    return onStrand<void>([self = shared_from_this()]() -> Awaitable<void> {
        if (self->role_ != Role::answerer) throw WebRTCPeerError::wrongRole();
        if (self->isClosed_) throw WebRTCPeerError::closed();
        if (!self->hasRemoteDescription_) throw WebRTCPeerError::negotiation("audio started before the offer was applied");
        auto& engine = *self->engine_;
        auto transceiver = firstTransceiver(*engine.connection, cricket::MEDIA_TYPE_AUDIO);
        // An offer without audio is not an error here, just as prepareAudioSender answers it
        // without audio.
        if (!transceiver) co_return;
        auto sender = transceiver->sender();
        // A repeated call keeps the existing track and merely activates the encodings again.
        if (!sender->track()) {
            // The track's sound comes from the answerer factory's audio device, which
            // ScreenAudioSource feeds; the source only carries the options.
            auto source = engine.factory->CreateAudioSource(audioOptions(disabledAudioProcessingConstraints()));
            auto track = engine.factory->CreateAudioTrack("system-audio", source.get());
            sender->SetTrack(track.get());
        }
        auto parameters = sender->GetParameters();
        if (parameters.encodings.empty()) throw WebRTCPeerError::negotiation("audio sender has no encodings");
        for (auto& encoding : parameters.encodings) encoding.active = true;
        sender->SetParameters(parameters);
        // The same read-back as in switchAudioSendingOff, with the opposite expectation: one
        // inactive encoding fails the call.
        for (const auto& encoding : sender->GetParameters().encodings) {
            if (!encoding.active) throw WebRTCPeerError::negotiation("native audio sending state was not applied");
        }
    });
}

// Writes the policy to the video sender, reads it back and remembers it once confirmed. It needs
// the track that acceptOffer attaches, so calling it earlier fails.
WebRTCPeer::Awaitable<void> WebRTCPeer::configureVideoQuality(ScreenVideoQualityPolicy policy) {
    return onStrand<void>([self = shared_from_this(), policy]() -> Awaitable<void> {
        if (self->isClosed_) throw WebRTCPeerError::closed();
        if (self->role_ != Role::answerer) throw WebRTCPeerError::wrongRole();
        if (policy.validationProblem()) throw WebRTCPeerError::negotiation("invalid video quality policy");
        // Repeating the same policy succeeds without touching the sender; a different one is
        // refused once the first has been applied.
        if (self->videoQuality_) {
            if (*self->videoQuality_ == policy) co_return;
            throw WebRTCPeerError::negotiation("video quality is fixed for this peer");
        }
        auto transceiver = firstTransceiver(*self->engine_->connection, cricket::MEDIA_TYPE_VIDEO);
        auto sender = transceiver ? transceiver->sender() : nullptr;
        if (!sender || !sender->track() || sender->GetParameters().encodings.empty()) {
            throw WebRTCPeerError::negotiation("video sender unavailable for quality policy");
        }
        const auto preference = stackPreference(policy.degradationPreference);
        const auto framesPerSecond = static_cast<double>(policy.maxFramesPerSecond);
        auto parameters = sender->GetParameters();
        parameters.degradation_preference = preference;
        for (auto& encoding : parameters.encodings) {
            encoding.max_framerate = framesPerSecond;
            // A factor of 1.0 sends frames at their captured size, without scaling them down
            // first.
            encoding.scale_resolution_down_by = 1.0;
        }
        sender->SetParameters(parameters);

        const auto applied = sender->GetParameters();
        // The empty test is needed because the loop below would confirm a sender that has no
        // encodings at all.
        bool verified = applied.degradation_preference == preference && !applied.encodings.empty();
        for (const auto& encoding : applied.encodings) {
            // The scale may come back unset, which counts as no scaling. Exact comparison works
            // because the value read back should be the very double that was written.
            verified = verified && encoding.max_framerate == framesPerSecond &&
                       (!encoding.scale_resolution_down_by || *encoding.scale_resolution_down_by == 1.0);
        }
        if (!verified) throw WebRTCPeerError::negotiation("native video quality policy was not applied");
        // Stored only after the check, so a failed attempt leaves the policy open and can be
        // repeated.
        self->videoQuality_ = policy;
    });
}

// Sends at once or fails; it does not wait for room. A caller that wants to wait uses
// waitForSendRoom first, which applies the same limits.
WebRTCPeer::Awaitable<void> WebRTCPeer::send(Bytes message, std::string on) {
    return onStrand<void>([self = shared_from_this(), message = std::move(message), label = std::move(on)]() -> Awaitable<void> {
        if (self->isClosed_) throw WebRTCPeerError::closed();
        if (message.size() > maxMessageBytes) {
            peerLog().error("refusing " + std::to_string(message.size()) + "-byte message on " + label + ": limit " +
                            std::to_string(maxMessageBytes));
            throw WebRTCPeerError::messageTooLarge(label, message.size());
        }
        auto channel = self->engine_->observer->channel(label);
        if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) {
            throw WebRTCPeerError::channelNotOpen(label);
        }
        // The message counts together with what is already queued. If the mark were 1000 with 900
        // bytes buffered, a 100-byte message would pass and a 101-byte one would be refused.
        if (channel->buffered_amount() + message.size() > sendHighWaterMark) {
            peerLog().error("refusing message on " + label + ": " + std::to_string(channel->buffered_amount()) +
                            " bytes still buffered");
            throw WebRTCPeerError::sendFailed(label);
        }
        // The buffer copies the bytes, so the message need not outlive the call. The final true
        // marks the data as binary.
        if (!channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message.data(), message.size()), true))) {
            throw WebRTCPeerError::sendFailed(label);
        }
        co_return;
    });
}

namespace {

// The connection is taken by value, so the coroutine keeps it referenced while the stack collects,
// whatever happens to the peer.
asio::awaitable<StatsReport> statistics(rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection) {
    co_return co_await awaitEngine<StatsReport>([&](EngineReply<StatsReport> reply) {
        connection->GetStats(rtc::make_ref_counted<StatsDelivered>(std::move(reply)).get());
    });
}

}  // namespace

WebRTCPeer::Awaitable<std::optional<PeerSupportMetrics>> WebRTCPeer::sampleSupportMetrics() {
    return onStrand<std::optional<PeerSupportMetrics>>(
        [self = shared_from_this()]() -> Awaitable<std::optional<PeerSupportMetrics>> {
            if (self->isClosed_) co_return std::nullopt;
            auto report = co_await statistics(self->engine_->connection);
            // Tested again because closeNow may have run during the wait; a report that arrives
            // after the end of the session is dropped.
            if (self->isClosed_ || !report) co_return std::nullopt;
            co_return PeerSupportMetrics::make(statisticsReport(*report));
        });
}

// Gives nothing until an outbound video stream has encoded at least one frame, so a sample
// describes an encoder that has really run. The entry pointers lead into the report, which this
// coroutine holds until it returns.
WebRTCPeer::Awaitable<std::optional<VideoPathSample>> WebRTCPeer::sampleVideoPath() {
    return onStrand<std::optional<VideoPathSample>>(
        [self = shared_from_this()]() -> Awaitable<std::optional<VideoPathSample>> {
            if (self->isClosed_) co_return std::nullopt;
            auto report = co_await statistics(self->engine_->connection);
            if (!report) co_return std::nullopt;
            const auto* outbound = firstVideoEntry(*report, "outbound-rtp");
            if (!outbound) co_return std::nullopt;
            VideoPathSample sample;
            sample.framesEncoded = integerMember(*outbound, "framesEncoded");
            if (sample.framesEncoded < 1) co_return std::nullopt;
            // The stream names its codec by the identifier of another entry in the same report, so
            // the MIME type takes a second lookup. If either step finds nothing, codecMime does
            // not get a name, but the sample is still returned.
            if (auto codecId = textMember(*outbound, "codecId")) {
                if (const auto* codec = report->Get(*codecId)) sample.codecMime = textMember(*codec, "mimeType").value_or("");
            }
            sample.encoderImplementation = textMember(*outbound, "encoderImplementation").value_or("");
            sample.frameWidth = integerMember(*outbound, "frameWidth");
            sample.frameHeight = integerMember(*outbound, "frameHeight");
            sample.peerOffersH264 = self->peerOffersH264_;
            co_return sample;
        });
}

WebRTCPeer::Awaitable<std::optional<std::string>> WebRTCPeer::sampleInboundDecoder() {
    return onStrand<std::optional<std::string>>([self = shared_from_this()]() -> Awaitable<std::optional<std::string>> {
        if (self->isClosed_) co_return std::nullopt;
        auto report = co_await statistics(self->engine_->connection);
        if (!report) co_return std::nullopt;
        const auto* inbound = firstVideoEntry(*report, "inbound-rtp");
        if (!inbound) co_return std::nullopt;
        auto decoder = textMember(*inbound, "decoderImplementation");
        // An empty name is treated like a missing one, so callers have one case for "not known
        // yet".
        if (!decoder || decoder->empty()) co_return std::nullopt;
        co_return decoder;
    });
}

// Returns the same converted entries that sampleSupportMetrics reduces, for callers that want the
// single values.
WebRTCPeer::Awaitable<std::optional<PeerStatisticsReport>> WebRTCPeer::sampleStatistics() {
    return onStrand<std::optional<PeerStatisticsReport>>(
        [self = shared_from_this()]() -> Awaitable<std::optional<PeerStatisticsReport>> {
            if (self->isClosed_) co_return std::nullopt;
            auto report = co_await statistics(self->engine_->connection);
            if (self->isClosed_ || !report) co_return std::nullopt;
            co_return statisticsReport(*report);
        });
}

WebRTCPeer::Awaitable<void> WebRTCPeer::close() {
    return onStrand<void>([self = shared_from_this()]() -> Awaitable<void> {
        self->closeNow();
        co_return;
    });
}

// Must run on the strand. The flag goes up first, so operations that resume later see the closed
// state; the observer is released before Close, whose callbacks then meet a released observer. The
// waiters are woken last and find the flag set. The engine objects stay until the destructor, as
// suspended operations may still use them.
void WebRTCPeer::closeNow() {
    // close, the failure handler and the candidate overflow can all lead here, so a second call
    // has to do nothing.
    if (isClosed_) return;
    isClosed_ = true;
    engine_->pendingCandidates.clear();
    engine_->observer->release();
    engine_->connection->Close();
    engine_->continuation.finish();
    wakeSendRoomWaiters();
}

void WebRTCPeer::ensureScreenSource() {
    auto& engine = *engine_;
    // Makes the source and its repeat loop come into being once per peer, whichever of
    // makeVideoSource and prepareVideoSender runs first.
    if (engine.screenSource) return;
    engine.screenSource = rtc::make_ref_counted<ScreenCastSource>();
    // The loop runs on the strand, so it reads isClosed_ where closeNow writes it. It gets a weak
    // pointer, because a strong one would keep the peer alive for as long as it stays open.
    asio::co_spawn(strand_,
                   repeatIdleFrames(weak_from_this(), engine.screenSource,
                                    [](WebRTCPeer& peer) { return !peer.isClosed_; }),
                   asio::detached);
}

// The set points to timers that live in the frames of suspended waitForSendRoom calls. Cancelling
// only queues their resumption, so the set does not change during this loop. Every waiter is
// woken, whatever its channel, and tests its own label and size again.
void WebRTCPeer::wakeSendRoomWaiters() {
    for (auto* timer : sendRoomWaiters_) timer->cancel();
}

// True means room for that many bytes, false that the time ran out; a closed peer, an oversized
// message or a channel that is not open throws. Room is not reserved: another send may use it
// before the caller does.
WebRTCPeer::Awaitable<bool> WebRTCPeer::waitForSendRoom(std::string on, std::size_t bytes,
                                                        std::chrono::milliseconds timeout) {
    return onStrand<bool>([self = shared_from_this(), label = std::move(on), bytes, timeout]() -> Awaitable<bool> {
        // Fixed once for the whole wait, so being woken without enough room does not extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        asio::steady_timer timer(self->strand_);
        auto& waiting = *self->engine_->sendRoomWaiting;
        for (;;) {
            // The conditions are tested on every pass, since the peer or the channel may have
            // closed while this call slept.
            if (self->isClosed_) throw WebRTCPeerError::closed();
            if (bytes > maxMessageBytes) throw WebRTCPeerError::messageTooLarge(label, bytes);
            auto channel = self->engine_->observer->channel(label);
            if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) {
                throw WebRTCPeerError::channelNotOpen(label);
            }
            // The same sum as in send. It is tested before the deadline, so a timeout of zero
            // still reports room that is already there.
            if (channel->buffered_amount() + bytes <= sendHighWaterMark) co_return true;
            if (std::chrono::steady_clock::now() >= deadline) co_return false;

            timer.expires_at(deadline);
            // The timer is entered and the count raised before the second look at the buffer. In
            // the other order, a drop in between would find a count of zero and post no wake,
            // leaving this call asleep until the deadline.
            self->sendRoomWaiters_.insert(&timer);
            ++waiting;
            boost::system::error_code error;
            // The buffer may have drained between the test above and the count going up.
            if (channel->buffered_amount() + bytes > sendHighWaterMark) {
                // A cancelled timer is how wakeSendRoomWaiters wakes this call, so redirect_error
                // turns it into a plain return. The code is not examined, because the next pass
                // finds out what changed.
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
            }
            --waiting;
            // Taken out before the next pass, whose co_return or throw would destroy the timer the
            // set points to.
            self->sendRoomWaiters_.erase(&timer);
        }
    });
}

}  // namespace velto::transport
