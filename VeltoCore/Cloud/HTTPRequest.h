#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/HTTPHeaders.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// A finished HTTP request as the account client and the updater hand it to an HTTPTransport.
struct HTTPRequest {
    static constexpr std::chrono::seconds defaultTimeout{60};
    // What the account calls and the update feed need; a package download asks for its size.
    static constexpr std::size_t defaultMaxBodyBytes = 1024 * 1024;

    // None only for requests that a recording transport answers.
    std::optional<boost::urls::url> url;
    std::string method = "GET";
    HTTPHeaders headers;
    std::optional<Bytes> body;
    // Covers resolving, connecting, TLS, sending the request and reading the whole answer.
    std::chrono::steady_clock::duration timeout = defaultTimeout;
    // The longest answer body taken; a longer one fails the request before it is read whole.
    // The network transport never takes more than its own ceiling.
    std::size_t maxBodyBytes = defaultMaxBodyBytes;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

}  // namespace velto
