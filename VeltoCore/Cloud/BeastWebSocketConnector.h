#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Cloud/BeastTransportOptions.h"
#include "VeltoCore/Cloud/WebSocketConnector.h"

namespace boost::asio::ssl {
class context;
}

namespace velto {

// Opens "wss" WebSockets with Boost.Beast over OpenSSL: the certificate and the host name are
// always verified, and `connect` returns only once TCP, TLS and the upgrade are done, so a
// refused account (401 or 403) shows there. Any other scheme is refused before a byte is sent,
// so a bearer token never travels in clear text.
class BeastWebSocketConnector final : public WebSocketConnector {
public:
    using Executor = boost::asio::any_io_executor;

    explicit BeastWebSocketConnector(Executor executor, BeastTransportOptions options = {});

    boost::asio::awaitable<std::shared_ptr<WebSocketTransport>> connect(
        boost::urls::url url, std::map<std::string, std::string> headers) override;

private:
    Executor executor_;
    std::shared_ptr<const BeastTransportOptions> options_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

// One open connection of a BeastWebSocketConnector. Beast allows one pending read and one
// pending write: sends and the close are queued on the connection's strand, and each write has
// the options' write time-out, past which the connection is dropped. A received message over
// `maxMessageBytes` is read in parts, dropped and logged, and the connection stays; only a
// stream that cannot be followed (invalid UTF-8 in a text message, a broken frame) fails it.
// Destroying the transport closes its socket and ends its work; a close asked for before
// still goes out first.
class BeastWebSocketTransport final : public WebSocketTransport {
public:
    // The largest envelope.
    static constexpr std::size_t maxMessageBytes = 65536;
    // What one read of a message takes at most: all a dropped message ever holds in memory.
    static constexpr std::size_t readPartBytes = 16 * 1024;

    class Connection;

    explicit BeastWebSocketTransport(std::shared_ptr<Connection> connection);
    ~BeastWebSocketTransport() override;
    BeastWebSocketTransport(const BeastWebSocketTransport&) = delete;
    BeastWebSocketTransport& operator=(const BeastWebSocketTransport&) = delete;

    boost::asio::awaitable<void> send(std::string text) override;
    boost::asio::awaitable<std::string> receive() override;
    boost::asio::awaitable<void> close(int code, std::string reason) override;

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace velto
