/*
 * Takes a TLS stream from a URL to a completed handshake. Target::of splits the URL, and open then
 * resolves, connects and shakes hands with the result, using isName to choose how the certificate
 * is matched. The context from makeClientContext brings the trusted roots and the demand for
 * verification, while open adds the host to match, so a connection needs both. Failures leave as
 * NetworkTransportError, with caseOf sorting error codes and open adjusting its result to the
 * stage reached.
 */
#include "VeltoCore/Cloud/BeastTLSConnection.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/host_type.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velto::beast_tls {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The system's resolver, given up when the deadline passes.
asio::awaitable<std::vector<tcp::endpoint>> systemResolve(const std::string& host, const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which can still be queued when this coroutine has ended.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([resolver](const boost::system::error_code& error) {
        if (!error) resolver->cancel();
    });
    boost::system::error_code error;
    auto results = co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
    // An abort counts as a time-out only when the deadline has passed; one from elsewhere becomes
    // cannotConnect.
    bool expired = std::chrono::steady_clock::now() >= deadline;
    timer.cancel();
    if (error == asio::error::operation_aborted && expired) throw NetworkTransportError(NetworkTransportError::Case::timedOut);
    if (error) throw NetworkTransportError(NetworkTransportError::Case::cannotConnect);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

Target Target::of(boost::urls::url_view url, std::string_view secureScheme) {
    if (lowercase(url.scheme()) != secureScheme) throw NetworkTransportError(NetworkTransportError::Case::insecureAddress);
    if (!url.has_authority() || url.host_address().empty()) {
        throw NetworkTransportError(NetworkTransportError::Case::cannotConnect);
    }
    Target target;
    target.host = url.host_address();
    target.isName = url.host_type() == boost::urls::host_type::name;
    // A port that is missing or empty, as in "h:", becomes 443. The Host field names only other
    // ports: host h with 8443 gives "h:8443", with 443 just "h".
    target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
    // host_address gives an IPv6 literal without brackets; the Host field needs them back to tell
    // the address's colons from the port's.
    target.hostField = url.host_type() == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
    if (target.port != "443") target.hostField += ":" + target.port;
    // Path and query stay percent-encoded, as a request line needs them, and the fragment is left
    // out. An empty path with an empty query gives "/?".
    target.resource = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
    return target;
}

std::shared_ptr<asio::ssl::context> makeClientContext(const BeastTransportOptions& options) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    if (options.certificateAuthorities) {
        context->add_certificate_authority(asio::buffer(*options.certificateAuthorities));
    } else {
        context->set_default_verify_paths();
    }
    // Without this an OpenSSL client completes the handshake whatever the certificate, and the
    // host set in open would not be enforced.
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

// The arguments are references held across suspensions, so the caller must keep them alive until
// the await ends.
asio::awaitable<void> open(Stream& stream, const BeastTransportOptions& options, const Target& target,
                           std::chrono::steady_clock::time_point deadline) {
    std::vector<tcp::endpoint> endpoints;
    if (options.resolve) {
        try {
            endpoints = co_await (*options.resolve)(target.host, target.port);
        } catch (...) {
            throw NetworkTransportError(NetworkTransportError::Case::cannotConnect);
        }
    } else {
        endpoints = co_await systemResolve(target.host, target.port, deadline);
    }
    if (endpoints.empty()) throw NetworkTransportError(NetworkTransportError::Case::cannotConnect);

    auto& socket = boost::beast::get_lowest_layer(stream);
    // Bounds the connect, the handshake and the caller's later reads and writes until it is
    // changed; past it they fail with Beast's timeout error.
    socket.expires_at(deadline);
    boost::system::error_code error;
    co_await socket.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        // The endpoints were tried in turn and none accepted. caseOf's fallback, connectionLost,
        // makes no sense before there was a connection, so it becomes cannotConnect.
        auto failure = caseOf(error);
        throw NetworkTransportError(failure == NetworkTransportError::Case::connectionLost
                                        ? NetworkTransportError::Case::cannotConnect
                                        : failure);
    }

    // All this must precede the handshake, which sends the SNI name and checks the certificate
    // against the host set here. A wildcard may stand for a whole label, as in "*.h", but not for
    // part of one, as in "a*.h". An address literal is matched against the certificate's IP
    // entries and sends no SNI. A failing setter ends the attempt, as going on would leave the
    // host unchecked.
    SSL* ssl = stream.native_handle();
    if (target.isName) {
        if (!SSL_set_tlsext_host_name(ssl, target.host.c_str())) {
            throw NetworkTransportError(NetworkTransportError::Case::tls);
        }
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!SSL_set1_host(ssl, target.host.c_str())) throw NetworkTransportError(NetworkTransportError::Case::tls);
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())) {
        throw NetworkTransportError(NetworkTransportError::Case::tls);
    }
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        // A connection dropped in mid-handshake counts as tls too; only running out of time and
        // being cancelled keep their own case.
        auto failure = caseOf(error);
        throw NetworkTransportError(failure == NetworkTransportError::Case::timedOut ||
                                            failure == NetworkTransportError::Case::cancelled
                                        ? failure
                                        : NetworkTransportError::Case::tls);
    }
}

// Call it only with an error set: a success code would fall through to connectionLost, as a
// connection reset does.
NetworkTransportError::Case caseOf(const boost::system::error_code& error) {
    using Case = NetworkTransportError::Case;
    if (error == boost::beast::error::timeout) return Case::timedOut;
    if (error == asio::error::operation_aborted) return Case::cancelled;
    if (error == boost::beast::http::error::body_limit || error == boost::beast::websocket::error::message_too_big ||
        error == boost::beast::http::error::header_limit || error == boost::beast::http::error::buffer_overflow ||
        error == boost::beast::websocket::error::buffer_overflow) {
        return Case::tooLarge;
    }
    if (error.category() == asio::error::get_ssl_category() || error.category() == asio::ssl::error::get_stream_category()) {
        // stream_truncated means that the peer ended the connection without TLS's closing message,
        // so it counts as a lost connection and not as a TLS fault.
        return error == asio::ssl::error::stream_truncated ? Case::connectionLost : Case::tls;
    }
    if (error == asio::error::connection_refused || error == asio::error::host_unreachable ||
        error == asio::error::network_unreachable || error == asio::error::host_not_found ||
        error == asio::error::host_not_found_try_again || error == asio::error::timed_out) {
        return Case::cannotConnect;
    }
    return Case::connectionLost;
}

// A carriage return or line feed would end the header line and let the rest of the value start a
// new one. Empty text passes.
bool isSafeHeaderText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace velto::beast_tls
