#pragma once
// The steps both Beast transports share: TLS settings, resolving and connecting within a
// deadline, and turning network errors into NetworkTransportError. Kept in one translation unit
// so that the TLS stream's templates are compiled once.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

#include "VeltoCore/Cloud/BeastTransportOptions.h"
#include "VeltoCore/Cloud/NetworkTransportError.h"

namespace velto::beast_tls {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Where a secure address points. Throws NetworkTransportError::insecureAddress for any scheme
// but `secureScheme`, before anything is sent.
struct Target {
    std::string host;      // a name or an address, without brackets
    std::string port;      // the address's port, or 443
    std::string hostField; // the "Host" header's value
    std::string resource;  // path (at least "/") and query
    bool isName = true;    // a name (SNI is sent), not an address literal

    static Target of(boost::urls::url_view url, std::string_view secureScheme);
};

// A client context that verifies the server's certificate chain against the system's store,
// or only against `options.certificateAuthorities` when set; TLS 1.2 at least.
std::shared_ptr<boost::asio::ssl::context> makeClientContext(const BeastTransportOptions& options);

// Resolves, connects and completes the TLS handshake (with SNI and host-name verification)
// before `deadline`. On return the stream's time-out is still set to `deadline`.
boost::asio::awaitable<void> open(Stream& stream, const BeastTransportOptions& options, const Target& target,
                                  std::chrono::steady_clock::time_point deadline);

// The kind of failure a network error code stands for.
NetworkTransportError::Case caseOf(const boost::system::error_code& error);

// Header names and values that cannot smuggle another header or line into a request.
bool isSafeHeaderText(std::string_view text);

}  // namespace velto::beast_tls
