#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace velto {

// One open WebSocket carrying text frames, one cloud envelope a frame. A `send` may run while
// a `receive` waits; at most one `receive` waits at a time. Errors of `send` and `receive` are
// WebSocketTransportError and do not close the transport: the caller decides, and always ends
// with `close`. Destroying the last reference closes the connection and ends its work.
class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;

    // Sends one text frame and returns once it is written. After `close`: closed(1000, "closed").
    virtual boost::asio::awaitable<void> send(std::string text) = 0;
    // The next text frame, or a binary frame's bytes read as UTF-8. After `close`:
    // closed(1000, "closed").
    virtual boost::asio::awaitable<std::string> receive() = 0;
    // The first call closes with `code` and `reason` without waiting for the server; later
    // calls do nothing. Never fails.
    virtual boost::asio::awaitable<void> close(int code, std::string reason) = 0;
};

}  // namespace velto
