/*
 * Runs one cloud session as a message channel: signals from the server are queued for a reader,
 * and outgoing ones are handed to the router. The asynchronous calls hop onto the channel's
 * strand, where the closed, established and detached flags are read and changed, so these need no
 * lock. Endings go through markClosed, where the first one wins and finishes the incoming stream.
 * Some endings then tell the router, either awaited within the call or from a separate task, while
 * fail and remoteClosed do not.
 */
#include "VeltoCore/Cloud/CloudSignalingChannel.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Cloud/CloudEnvelope.h"
#include "VeltoCore/Cloud/CloudSignalingError.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoCore/Support/UnicodeScalars.h"

namespace velto {

namespace asio = boost::asio;

namespace {

// Compared exactly, case included. The two lists differ: "unauthorized" counts only as an error
// code, "account_deleted" only as a close reason.
constexpr std::array<std::string_view, 8> revocationCodes = {
    "unauthorized", "forbidden", "peer_authorization", "revoked",
    "signout",      "deleted",   "authorization_revoked", "authorization_expired"};
constexpr std::array<std::string_view, 6> revocationReasons = {
    "revoked", "signout", "deleted", "account_deleted", "authorization_expired", "authorization_revoked"};

}  // namespace

bool CloudSignalingChannel::isRevocationCode(std::string_view code) {
    return std::find(revocationCodes.begin(), revocationCodes.end(), code) != revocationCodes.end();
}

bool CloudSignalingChannel::isRevocationReason(std::string_view reason) {
    return std::find(revocationReasons.begin(), revocationReasons.end(), reason) != revocationReasons.end();
}

std::shared_ptr<CloudSignalingChannel> CloudSignalingChannel::make(Executor executor, std::string session, DeviceID peer,
                                                                   std::shared_ptr<CloudSessionRouter> router) {
    // With refuseWhenFull a full queue shows up as a result of yield, which deliverOnStrand turns
    // into the end of the session; a signal is not lost unnoticed.
    auto [incoming, continuation] = IncomingStream::make(StreamBuffering::refuseWhenFull(maxBufferedMessages));
    std::shared_ptr<CloudSignalingChannel> channel(new CloudSignalingChannel(
        std::move(executor), std::move(session), std::move(peer), std::move(router), std::move(incoming), continuation));
    // A reader that stops reading ends the session; the channel finishing the stream itself
    // does not come back here.
    std::weak_ptr<CloudSignalingChannel> weak = channel;
    // The handler holds the channel weakly, since the channel itself keeps the continuation and a
    // strong hold could keep it alive through itself. The inner lambda locks again because the
    // channel may have gone before its turn on the strand.
    continuation.setOnTermination([weak](StreamTermination how) {
        if (how != StreamTermination::cancelled) return;
        if (auto self = weak.lock()) {
            asio::dispatch(self->strand_, [weak] {
                if (auto channel = weak.lock()) channel->consumerGone();
            });
        }
    });
    return channel;
}

// The identifier is put in lower case here, so that what the router gets back matches the
// lower-case identifiers of the envelopes.
CloudSignalingChannel::CloudSignalingChannel(Executor executor, std::string session, DeviceID peer,
                                             std::shared_ptr<CloudSessionRouter> router, IncomingStream incoming,
                                             IncomingStream::Continuation continuation)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      session_(asciiLowercased(std::move(session))),
      peer_(std::move(peer)),
      incoming_(std::move(incoming)),
      incomingContinuation_(std::move(continuation)),
      router_(std::move(router)) {}

asio::awaitable<void> CloudSignalingChannel::start() {
    // Read here because it is the state of this coroutine, the one the caller cancels; the work on
    // the strand gets the answer as a plain flag.
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    auto call = callOn(strand_, [self = shared_from_this(), cancelled] { return self->startOnStrand(cancelled); });
    co_await std::move(call);
}

asio::awaitable<void> CloudSignalingChannel::send(SignalingMessage message) {
    return callOn(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
        return self->sendOnStrand(std::move(message));
    });
}

asio::awaitable<void> CloudSignalingChannel::close() {
    return callOn(strand_, [self = shared_from_this()] { return self->closeOnStrand(); });
}

void CloudSignalingChannel::markEstablished() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->established_ = true; });
}

asio::awaitable<bool> CloudSignalingChannel::isOpen() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<bool> { co_return !self->isClosed_; });
}

asio::awaitable<bool> CloudSignalingChannel::isEstablished() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<bool> { co_return self->established_; });
}

asio::awaitable<std::optional<std::string>> CloudSignalingChannel::rejectionCode() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<std::optional<std::string>> {
        // The type of a stored exception can be found only by rethrowing it. A plain close, or a
        // failure of another kind, gives no code.
        if (!self->failureError_) co_return std::nullopt;
        try {
            std::rethrow_exception(self->failureError_);
        } catch (const CloudSignalingError& error) {
            if (error.errorCase() == CloudSignalingError::Case::rejected) co_return error.text();
        } catch (...) {
        }
        co_return std::nullopt;
    });
}

asio::awaitable<bool> CloudSignalingChannel::detachEstablishedSession() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<bool> {
        // Detaching leaves the incoming stream unfinished, so the reader goes on waiting while
        // deliver drops signals and send throws. A later close still works and still tells the
        // router.
        if (!self->established_ || self->isClosed_) co_return false;
        self->detached_ = true;
        co_return true;
    });
}

asio::awaitable<void> CloudSignalingChannel::deliver(SignalingMessage message) {
    return callOn(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
        return self->deliverOnStrand(std::move(message));
    });
}

asio::awaitable<void> CloudSignalingChannel::revokeAuthorization() {
    return callOn(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
        // Set before markClosed finishes the stream, so a reader woken by that end already sees
        // the flag. It is set even when the channel was closed before.
        self->authorizationWasRevoked_ = true;
        if (self->markClosed()) self->notifyRouterLater("authorization_revoked");
        co_return;
    });
}

asio::awaitable<void> CloudSignalingChannel::fail(std::exception_ptr error) {
    return callOn(strand_, [self = shared_from_this(), error]() -> asio::awaitable<void> {
        try {
            std::rethrow_exception(error);
        } catch (const CloudSignalingError& failure) {
            // A rejection with a listed code, such as "forbidden", counts as withdrawn
            // authorization; any other failure just ends the channel.
            if (failure.errorCase() == CloudSignalingError::Case::rejected && isRevocationCode(failure.text())) {
                self->authorizationWasRevoked_ = true;
            }
        } catch (...) {
        }
        // Recorded, so later calls to start and send rethrow this very error instead of the
        // general closed one.
        self->markClosed(error, true);
        co_return;
    });
}

asio::awaitable<void> CloudSignalingChannel::remoteClosed(std::string reason) {
    return callOn(strand_, [self = shared_from_this(), reason = std::move(reason)]() -> asio::awaitable<void> {
        if (isRevocationReason(reason)) self->authorizationWasRevoked_ = true;
        self->markClosed();
        co_return;
    });
}

asio::awaitable<void> CloudSignalingChannel::startOnStrand(bool callerCancelled) {
    throwIfUnusable();
    // A cancelled start leaves no open session behind. The result of markClosed can be ignored,
    // because throwIfUnusable has just shown that the channel was open. The router is told in a
    // separate task, so the throw does not wait for it.
    if (callerCancelled) {
        markClosed();
        notifyRouterLater("disconnect");
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return;
}

asio::awaitable<void> CloudSignalingChannel::sendOnStrand(SignalingMessage message) {
    throwIfUnusable();
    if (detached_) throw CloudSignalingError::closed("fresh negotiation required");
    // Measured here so that an oversized signal fails this send and leaves the session open.
    const auto size = CloudEnvelope::signal(session_, peer_, std::nullopt, message).encoded().size();
    // The limit itself is still allowed: 65536 bytes pass, 65537 throw.
    if (size > CloudEnvelope::maxBytes) throw CloudSignalingError::overflow();
    auto router = router_;
    co_await router->sendSignal(session_, peer_, std::move(message));
}

asio::awaitable<void> CloudSignalingChannel::closeOnStrand() {
    // Only the call that really closes the channel reaches the router; a second close, or one
    // after a failure, returns quietly.
    if (!markClosed()) co_return;
    auto router = router_;
    co_await router->sessionClosed(session_, "disconnect");
}

asio::awaitable<void> CloudSignalingChannel::deliverOnStrand(SignalingMessage message) {
    if (isClosed_ || detached_) co_return;
    switch (incomingContinuation_.yield(std::move(message))) {
        case StreamYieldResult::enqueued:
        case StreamYieldResult::dropped: co_return;
        case StreamYieldResult::refused: {
            // The reader gets the overflow error, but it is not recorded, so a later send reports
            // the plain closed error. Closing comes before the awaited router call, so signals
            // that arrive meanwhile are dropped.
            markClosed(std::make_exception_ptr(CloudSignalingError::overflow()));
            auto router = router_;
            co_await router->sessionClosed(session_, "overflow");
            throw CloudSignalingError::overflow();
        }
        case StreamYieldResult::terminated: {
            // The reader went away; its termination handler may not have run yet.
            if (!markClosed()) co_return;
            auto router = router_;
            co_await router->sessionClosed(session_, "disconnect");
            co_return;
        }
    }
}

// The recorded failure is looked at first: a failed channel is closed as well, and the second
// check would hide the cause.
void CloudSignalingChannel::throwIfUnusable() const {
    if (failureError_) std::rethrow_exception(failureError_);
    if (isClosed_) throw CloudSignalingError::closed("channel is closed");
}

bool CloudSignalingChannel::markClosed(std::exception_ptr endsWith, bool recorded) {
    if (isClosed_) return false;
    isClosed_ = true;
    // Copied before the move below, which leaves the parameter empty.
    if (recorded) failureError_ = endsWith;
    incomingContinuation_.finish(std::move(endsWith));
    return true;
}

// The task has its own copies of the router pointer and the texts, so it can finish after the
// channel is destroyed.
void CloudSignalingChannel::notifyRouterLater(std::string reason) {
    asio::co_spawn(
        executor_,
        [router = router_, session = session_, reason = std::move(reason)]() -> asio::awaitable<void> {
            co_await router->sessionClosed(session, reason);
        },
        asio::detached);
}

// If deliverOnStrand noticed the missing reader first, markClosed returns false here and the
// router is not told twice.
void CloudSignalingChannel::consumerGone() {
    if (markClosed()) notifyRouterLater("disconnect");
}

}  // namespace velto
