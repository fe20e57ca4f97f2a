#pragma once

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Cloud/HTTPRequest.h"
#include "VeltoCore/Cloud/HTTPResponse.h"

namespace velto {

// The one seam between the account client (and the updater) and the network. Usable from any
// task; any number of requests may be in flight.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;

    // Sends `request` and returns the answer's body and head, whatever the status. Throws
    // NetworkTransportError for the network's own failures (time-out, TLS, connection,
    // cancellation, an oversize body, an address that is not "https") and
    // AccountClientError::transport for an answer that is not HTTP.
    virtual boost::asio::awaitable<HTTPAnswer> send(HTTPRequest request) = 0;
};

}  // namespace velto
