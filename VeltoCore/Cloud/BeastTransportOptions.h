#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velto {

// What the Beast transports may be given besides their executor. The application leaves
// everything at its default: the system's resolver and certificate store. Tests reach the
// loopback test service under a real-looking name through `resolve` and trust its private CA
// through `certificateAuthorities`; the machine's own configuration is never touched.
struct BeastTransportOptions {
    // Host name and port to addresses; empty or throwing means the name did not resolve.
    using Resolver = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>(
        std::string host, std::string port)>;

    std::optional<Resolver> resolve;
    // PEM certificates that are the only trusted roots, in place of the system's store.
    std::optional<std::string> certificateAuthorities;
    // How long opening a WebSocket may take: resolving, connecting, TLS and the upgrade.
    std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(60);
    // How long this side waits for the server to answer its close before dropping the socket.
    std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(5);
    // How long one write on an open WebSocket may take. A server that stops reading fills the
    // socket's buffers and a write never ends; past this the connection is dropped. As long
    // as the signalling heartbeat and its pong deadline together (25 s + 10 s).
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(35);
};

}  // namespace velto
