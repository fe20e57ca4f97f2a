// The one door for sessions: every new signalling channel is closed at once, refused with a
// bye "busy", or made into a session that runs in a task of its own.
#include "VeltoHost/Service/HostService.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Pairing/ShortAuthString.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoHost/Pairing/PairingPrompt.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// The address that the per-address limit counts: only a local-network connection has one.
std::optional<std::string> sourceAddress(const SignalingChannel& channel) {
    auto* connection = dynamic_cast<const LANConnection*>(&channel);
    if (!connection || !connection->remoteHost()) return std::nullopt;
    return PreAuthSources::addressKey(*connection->remoteHost());
}

}  // namespace

void HostService::closeSoon(std::shared_ptr<SignalingChannel> channel) {
    asio::co_spawn(
        mainExecutor_, [channel]() -> Awaitable<void> { co_await channel->close(); }, asio::detached);
}

std::shared_ptr<const DeviceSigner> HostService::signerOrClose(std::shared_ptr<SignalingChannel>& channel) {
    try {
        return hostSigner();
    } catch (const std::exception& error) {
        log_.fault("host identity unavailable, closing channel: " + keyFailureText(error));
        closeSoon(std::move(channel));
        return nullptr;
    }
}

void HostService::admit(std::shared_ptr<SignalingChannel> channel, std::optional<DeviceID> expectedPeer,
                        std::optional<ICEConfiguration> iceConfiguration) {
    if (admissionPaused()) {
        closeSoon(std::move(channel));
        return;
    }
    auto signer = signerOrClose(channel);
    if (!signer) return;
    auto sessionID = UUID::random();
    auto source = sourceAddress(*channel);
    // A proven device waiting for a place has the next one.
    bool provenWaits = std::any_of(waiting_.begin(), waiting_.end(),
                                   [](const Waiting& w) { return stepOf(w) == Step::proven; });
    auto grant = !provenWaits && static_cast<int>(sessions_.size()) < maxSessions
                     ? preAuthSources_->grant(sessionID, source)
                     : PreAuthSources::Grant::refused;
    if (grant != PreAuthSources::Grant::refused) {
        bool pairedOnly = grant == PreAuthSources::Grant::pairedOnly;
        if (pairedOnly) log_.notice("admitting a connection for a paired device only: the other slots wait on unconnected clients");
        auto session =
            makeSession(channel, std::move(signer), std::move(expectedPeer), std::move(iceConfiguration),
                        {.sessionID = sessionID,
                         .pairedOnly = pairedOnly,
                         .givesWay = source.has_value(),
                         .hello = std::nullopt,
                         .readAfterHello = {},
                         .hostNonce = {}});
        if (session) runSession(std::move(session));
        return;
    }
    if (source) {
        // A paired device may yet take a stranger's place: its hello decides.
        wait(std::move(channel), std::move(*source));
        return;
    }
    refuseBusy(std::move(channel), "every place taken");
}

void HostService::runSession(std::shared_ptr<HostSessionCoordinator> session) {
    sessions_.push_back(session);
    notify();
    if (clipboardReceiveEnabled_) session->clipboardConsent()->setEnabled(true);
    startSessionTask(std::move(session));
}

void HostService::refuseBusy(std::shared_ptr<SignalingChannel> channel, std::string_view why,
                             std::shared_ptr<CancellableTask> reader) {
    log_.debug("refusing a connection: " + std::string(why));
    noteRefusal(why, "refusing a connection: " + std::to_string(sessions_.size()) +
                         " sessions, or too many from its address");
    if (refusals_ > maxRefusals - 1) {
        if (reader) reader->cancel();
        closeSoon(std::move(channel));
        return;
    }
    ++refusals_;
    auto readerID = UUID::random();
    if (reader) refusedReaders_.emplace(readerID, std::make_pair(reader, channel));
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    auto main = mainExecutor_;
    asio::co_spawn(
        main,
        [weakSelf, channel, readerID, reader, refusal = refuse(channel, "busy")]() mutable -> Awaitable<void> {
            auto failure = co_await std::move(refusal);
            auto self = weakSelf.lock();
            if (!failure && self) {
                // Its incoming messages end now, and with them a reader that still waits.
                self->closeAfterBye(channel);
            } else {
                // The channel is closed: its reader has nothing more to wait for.
                if (reader) reader->cancel();
                if (!failure) co_await channel->close();
            }
            if (!self) co_return;
            --self->refusals_;
            self->refusedReaders_.erase(readerID);
            if (failure) self->noteRefusal("gone before their bye", "refused connection closed before its bye: " + *failure);
        },
        asio::detached);
}

void HostService::noteRefusal(std::string_view why, const std::string& line) {
    summariseRefusals(false);
    if (!refusalPeriod_) refusalPeriod_ = std::chrono::steady_clock::now();
    // The first of each kind in a while is said in full; the rest are counted.
    auto counted = refusalCounts_.find(why);
    if (counted == refusalCounts_.end()) {
        log_.notice(line);
        refusalCounts_.emplace(std::string(why), 0);
        return;
    }
    ++counted->second;
}

void HostService::summariseRefusals(bool now) {
    if (!refusalPeriod_) return;
    auto elapsed = std::chrono::steady_clock::now() - *refusalPeriod_;
    if (!now && elapsed < refusalSummaryInterval) return;
    std::size_t total = 0;
    std::string counts;
    for (auto& [why, count] : refusalCounts_) {
        if (count == 0) continue;
        total += count;
        counts += (counts.empty() ? "" : ", ") + why + " " + std::to_string(count);
        count = 0;
    }
    if (total == 0) {
        // A quiet while: the next refusal of each kind is said in full again.
        refusalCounts_.clear();
        refusalPeriod_.reset();
        return;
    }
    log_.notice("refused " + std::to_string(total) + " more connections in the last " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + " s (" + counts +
                ")");
    refusalPeriod_ = std::chrono::steady_clock::now();
}

void HostService::closeAfterBye(std::shared_ptr<SignalingChannel> channel) {
    if (closingAfterBye_ >= maxClosingAfterBye || admissionClosed_) {
        closeSoon(std::move(channel));
        return;
    }
    ++closingAfterBye_;
    auto id = UUID::random();
    closingChannels_.emplace(id, channel);
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    // Not a task of the main thread's: the channel reads on without it, and ends by itself.
    asio::co_spawn(
        sessionExecutor_,
        [channel, within = std::chrono::nanoseconds(byeDeliveryDeadline)]() -> Awaitable<void> {
            co_await channel->closeWhenDelivered(within);
        },
        [weakSelf, id, main = mainExecutor_](std::exception_ptr) {
            asio::post(main, [weakSelf, id] {
                auto self = weakSelf.lock();
                if (!self || !self->closingChannels_.erase(id)) return;
                --self->closingAfterBye_;
            });
        });
}

HostService::Awaitable<std::optional<std::string>> HostService::refuse(std::shared_ptr<SignalingChannel> channel,
                                                                       std::string reason) {
    // The watchdog closes a channel that never takes its bye. It shares one strand with the
    // refusal: the pool is not serial, and a watchdog cancelled from another thread, or before
    // it ran, throws on a pool thread where nothing catches it.
    auto strand = asio::make_strand(sessionExecutor_);
    return callOn(strand, [channel, reason = std::move(reason), &sleeper = sleeper_,
                           strand]() -> Awaitable<std::optional<std::string>> {
        auto watchdog = CancellableTask::spawn(strand, [channel, &sleeper]() -> Awaitable<void> {
            try {
                co_await sleeper.sleep(refusalDeadline);
            } catch (const std::exception&) {
                co_return;  // cancelled: the refusal closed the channel itself
            }
            co_await channel->close();
        });
        std::optional<std::string> failure;
        try {
            co_await channel->start();
            co_await channel->send(SignalingMessage::bye(reason));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) co_await channel->close();
        watchdog->cancel();
        co_return failure;
    });
}

std::shared_ptr<HostSessionCoordinator> HostService::makeSession(
    std::shared_ptr<SignalingChannel> channel, std::shared_ptr<const DeviceSigner> signer,
    std::optional<DeviceID> expectedPeer, std::optional<ICEConfiguration> iceConfiguration,
    SessionStart start) {
    const auto sessionID = start.sessionID;
    auto prompt = PairingPrompt::make("", pairingPresenter_);
    bool cloudRoute = iceConfiguration.has_value();
    auto caps = screenBitrateCaps(qualityMode_, cloudRoute);
    std::shared_ptr<transport::WebRTCPeer> peer;
    try {
        // A local channel's peer gathers host candidates only.
        peer = makePeer_(iceConfiguration.value_or(ICEConfiguration{}), caps);
    } catch (const std::exception&) {
    }
    if (!peer) {
        preAuthSources_->release(sessionID);
        log_.error("peer configuration was refused; closing channel");
        closeSoon(std::move(channel));
        return nullptr;
    }
    HostSessionCoordinator::Configuration c;
    c.sessionID = sessionID;
    c.channel = std::move(channel);
    c.expectedPeerID = std::move(expectedPeer);
    c.signer = std::move(signer);
    c.hostName = hostName_;
    c.pairStore = pairStore_;
    c.captureFactory = captureFactory_;
    c.sleepGuard = sleepGuard_;
    c.diagnostics = diagnostics_;
    c.eventPoster = eventPoster_;
    c.prompt = std::move(prompt);
    c.peer = std::move(peer);
    c.approvalTimeout = approvalTimeout;
    c.preAuthDeadline = preAuthDeadline;
    c.helloDeadline = helloDeadline;
    c.pairedOnly = start.pairedOnly;
    c.givesWay = start.givesWay;
    c.proven = start.proven;
    c.provenUpDeadline = provenUpDeadline;
    c.spentOffers = spentOffers_;
    // A proof whose peer connection is late may now give its place to a proven device waiting.
    c.placeYieldable = [weakSelf = weak_from_this(), main = mainExecutor_] {
        asio::post(main, [weakSelf] {
            if (auto self = weakSelf.lock()) self->placeProvenWaiting();
        });
    };
    c.hello = std::move(start.hello);
    c.readAfterHello = std::move(start.readAfterHello);
    c.pairingSlots = pairingSlots_;
    c.preAuthSources = preAuthSources_;
    c.pairingThrottle = pairingThrottle_;
    c.controllingSlot = controllingSlot_;
    c.hostNonce = start.hostNonce.empty() ? ShortAuthString::makeNonce() : std::move(start.hostNonce);
    c.inbox = std::make_shared<SessionInbox>();
    c.curtainEnvironment = privacyCurtain_;
    c.clipboardBackend = clipboardBackend_;
    c.fileAuthorizationFactory = fileAuthorizationFactory_;
    c.fileViewer = fileViewer_;
    c.qualityMode = qualityMode_;
    c.isCloudQualityRoute = cloudRoute;
    c.executor = sessionExecutor_;
    c.mainExecutor = mainExecutor_;
    c.sleeper = &sleeper_;
    return HostSessionCoordinator::make(std::move(c));
}

}  // namespace velto::host
