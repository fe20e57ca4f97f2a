#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Cloud/CloudSessionRouter.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Session/SignalingChannel.h"

namespace velto {

// One cloud session as a signalling channel: the session engine drives it exactly like a
// local-network connection, while its signals travel over the one shared signalling link
// (its router). A session whose media already flows can be detached from the link and live
// on without signalling. Its calls run one at a time on a strand of its own.
class CloudSignalingChannel final : public SignalingChannel, public std::enable_shared_from_this<CloudSignalingChannel> {
public:
    using Executor = boost::asio::any_io_executor;

    // Received signals that may wait for the session engine; one more ends the session.
    static constexpr std::size_t maxBufferedMessages = 64;

    static std::shared_ptr<CloudSignalingChannel> make(Executor executor, std::string session, DeviceID peer,
                                                       std::shared_ptr<CloudSessionRouter> router);

    // Lower case.
    const std::string& session() const { return session_; }
    const DeviceID& peer() const { return peer_; }

    // Ends normally when the session is closed (here or by the server), with the recorded
    // failure after `fail`, and with CloudSignalingError::overflow when the reader fell 64 behind.
    IncomingStream& incoming() override { return incoming_; }
    // Nothing to bring up; throws when the channel is closed or failed, or the caller cancelled.
    boost::asio::awaitable<void> start() override;
    // Throws the recorded failure, CloudSignalingError::closed ("channel is closed", or "fresh
    // negotiation required" while detached), CloudSignalingError::overflow for a signal over the
    // envelope limit (the channel stays open), or what the router throws.
    boost::asio::awaitable<void> send(SignalingMessage message) override;
    // Closes and tells the router "disconnect" once.
    boost::asio::awaitable<void> close() override;

    // The session engine reports the session established (ordered with the channel's calls).
    void markEstablished() override;
    // Set when the session ended because the account's or the peer's authorization was withdrawn.
    bool authorizationWasRevoked() const override { return authorizationWasRevoked_.load(); }

    boost::asio::awaitable<bool> isOpen();
    // Whether the session engine reported the session established, closed or not.
    boost::asio::awaitable<bool> isEstablished();
    // The code when the channel failed with CloudSignalingError::rejected.
    boost::asio::awaitable<std::optional<std::string>> rejectionCode();
    // Detaches an established, open session from the link; false (and no change) otherwise.
    boost::asio::awaitable<bool> detachEstablishedSession();

    // A signal from the server for this session. Dropped once closed or detached; throws
    // CloudSignalingError::overflow when 64 wait unread (the channel is then closed and its
    // router told "overflow").
    boost::asio::awaitable<void> deliver(SignalingMessage message);
    // Endings from outside. `revokeAuthorization` tells the router "authorization_revoked";
    // `fail` and `remoteClosed` tell nobody (the caller removed the session already).
    boost::asio::awaitable<void> revokeAuthorization();
    boost::asio::awaitable<void> fail(std::exception_ptr error);
    boost::asio::awaitable<void> remoteClosed(std::string reason);

    static bool isRevocationCode(std::string_view code);
    static bool isRevocationReason(std::string_view reason);

private:
    CloudSignalingChannel(Executor executor, std::string session, DeviceID peer,
                          std::shared_ptr<CloudSessionRouter> router, IncomingStream incoming,
                          IncomingStream::Continuation continuation);

    // On the strand.
    boost::asio::awaitable<void> startOnStrand(bool callerCancelled);
    boost::asio::awaitable<void> sendOnStrand(SignalingMessage message);
    boost::asio::awaitable<void> closeOnStrand();
    boost::asio::awaitable<void> deliverOnStrand(SignalingMessage message);
    void throwIfUnusable() const;
    // Marks the channel closed and finishes `incoming` (with `endsWith` when set, kept as the
    // channel's failure when `recorded`); false when it was closed already.
    bool markClosed(std::exception_ptr endsWith = nullptr, bool recorded = false);
    // Tells the router in a task of its own that holds the router, not the channel.
    void notifyRouterLater(std::string reason);
    void consumerGone();

    Executor executor_;
    boost::asio::strand<Executor> strand_;
    const std::string session_;
    const DeviceID peer_;
    IncomingStream incoming_;
    IncomingStream::Continuation incomingContinuation_;
    std::shared_ptr<CloudSessionRouter> router_;
    std::atomic<bool> authorizationWasRevoked_ = false;
    bool isClosed_ = false;
    bool established_ = false;
    bool detached_ = false;
    std::exception_ptr failureError_;
};

}  // namespace velto
