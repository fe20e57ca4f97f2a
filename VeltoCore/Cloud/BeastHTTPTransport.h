#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Cloud/BeastTransportOptions.h"
#include "VeltoCore/Cloud/HTTPTransport.h"

namespace velto {

// HTTPS requests with Boost.Beast over OpenSSL, one connection a request. The certificate and
// the host name are always verified; any scheme but "https" is refused before a connection is
// made. Redirects are not followed (a 3xx answer is returned like any other), so
// "Authorization" never goes to another host. The request's time-out covers resolving,
// connecting, TLS, sending and the whole answer. An answer body longer than the request's
// `maxBodyBytes` (at most `largestBodyBytes`) fails it as too large.
class BeastHTTPTransport final : public HTTPTransport {
public:
    using Executor = boost::asio::any_io_executor;

    // The ceiling of any request's body limit: the largest update package a feed may offer.
    static constexpr std::size_t largestBodyBytes = 512 * 1024 * 1024;

    explicit BeastHTTPTransport(Executor executor, BeastTransportOptions options = {});
    // Ends every request still in flight with NetworkTransportError::cancelled.
    ~BeastHTTPTransport() override;
    BeastHTTPTransport(const BeastHTTPTransport&) = delete;
    BeastHTTPTransport& operator=(const BeastHTTPTransport&) = delete;

    boost::asio::awaitable<HTTPAnswer> send(HTTPRequest request) override;

private:
    class Exchange;
    struct Shared;

    Executor executor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velto
