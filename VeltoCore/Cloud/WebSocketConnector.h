#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/WebSocketTransport.h"

namespace velto {

// Opens WebSocket transports; the signalling client's one way to the signalling server.
class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;

    // Opens a WebSocket to `url` with `headers` set on the upgrade request (the signalling
    // client's "Authorization" among them). Throws WebSocketTransportError: `unauthorized`
    // when the server answers the upgrade with 401 or 403, `network` for every other failure.
    virtual boost::asio::awaitable<std::shared_ptr<WebSocketTransport>> connect(
        boost::urls::url url, std::map<std::string, std::string> headers) = 0;
};

}  // namespace velto
