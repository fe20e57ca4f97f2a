#pragma once
// Blocking TCP connections between local addresses for tests, and what a peer sent on one.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velto::testing {

// A connection to `acceptor` from the local address `source` (127.0.0.x all reach this
// machine): the client's socket on `clientExecutor` and the accepted one on `serverExecutor`.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connectFrom(
    boost::asio::ip::tcp::acceptor& acceptor, const std::string& source, const boost::asio::any_io_executor& clientExecutor,
    const boost::asio::any_io_executor& serverExecutor) {
    using tcp = boost::asio::ip::tcp;
    auto address = boost::asio::ip::make_address(source);
    tcp::socket client(clientExecutor);
    client.open(address.is_v6() ? tcp::v6() : tcp::v4());
    client.bind(tcp::endpoint(address, 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket server(serverExecutor);
    acceptor.accept(server);
    return {std::move(client), std::move(server)};
}

// A blocking TCP connection from the local address `source` to `target`:`port`, as a plain
// descriptor the caller closes; -1 when it could not be made. A connect waits at most 5 s: a
// listener whose queue is full would keep it waiting for minutes.
inline int dialFrom(const std::string& source, const std::string& target, std::uint16_t port) {
    using tcp = boost::asio::ip::tcp;
    boost::system::error_code badSource, badTarget;
    tcp::endpoint from(boost::asio::ip::make_address(source, badSource), 0);
    tcp::endpoint to(boost::asio::ip::make_address(target, badTarget), port);
    if (badSource || badTarget) return -1;
    int fd = ::socket(from.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval patience{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0 ||
        ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything sent on `socket` until the other end closed it.
inline std::string readToEnd(boost::asio::ip::tcp::socket& socket) {
    std::string received;
    boost::system::error_code error;
    char buffer[4096];
    for (;;) {
        auto n = socket.read_some(boost::asio::buffer(buffer), error);
        received.append(buffer, n);
        if (error) break;
    }
    return received;
}

}  // namespace velto::testing
