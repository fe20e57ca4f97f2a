#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

// What a cloud signalling channel needs of the link; the signalling client implements it.
class CloudSessionRouter {
public:
    virtual ~CloudSessionRouter() = default;

    // Sends one signal of the session to its peer; throws what the link throws.
    virtual boost::asio::awaitable<void> sendSignal(std::string session, DeviceID to, SignalingMessage payload) = 0;
    // The channel closed its session from this side; the router forgets it and tells the
    // server when it can. Never throws.
    virtual boost::asio::awaitable<void> sessionClosed(std::string session, std::string reason) = 0;
};

}  // namespace velto
