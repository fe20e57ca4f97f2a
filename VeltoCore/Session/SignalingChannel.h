#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Support/BoundedStream.h"

namespace velto {

// The one way a host session talks to its client, whatever the route (a local-network
// connection or a cloud session). Implementations serialise their own calls.
class SignalingChannel {
public:
    using IncomingStream = BoundedStream<SignalingMessage>;

    virtual ~SignalingChannel() = default;

    // Every message from the client in arrival order. Ends normally when the channel is
    // closed and with an error (`BoundedStream::failure()`) when it breaks. One reader.
    virtual IncomingStream& incoming() = 0;
    // Brings the channel up; returns when messages can be sent.
    virtual boost::asio::awaitable<void> start() = 0;
    // Throws when the message cannot be delivered.
    virtual boost::asio::awaitable<void> send(SignalingMessage message) = 0;
    // Ends the channel; never throws, and a second call does nothing.
    virtual boost::asio::awaitable<void> close() = 0;
    // Ends the channel once what was sent has reached the client: nothing more is sent or
    // delivered, and what the client still sends is taken and dropped until it closes its end
    // or `within` has passed, so that the last message (a bye) is not lost to a reset. Returns
    // once the channel is closed; never throws.
    virtual boost::asio::awaitable<void> closeWhenDelivered(std::chrono::nanoseconds within) {
        (void)within;
        co_await close();
    }

    // A cloud session is told once streaming has started; other routes need nothing.
    virtual void markEstablished() {}
    // True once a cloud session's authorization was revoked.
    virtual bool authorizationWasRevoked() const { return false; }
};

}  // namespace velto
