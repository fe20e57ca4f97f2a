#pragma once
// Blocking TCP connections between local addresses for tests, and what a peer sent on one.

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
