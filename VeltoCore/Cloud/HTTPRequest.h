#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/HTTPHeaders.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// A finished HTTP request as the account client and the updater hand it to an HTTPTransport.
struct HTTPRequest {
    static constexpr std::chrono::seconds defaultTimeout{60};

    // None only for requests that a recording transport answers.
    std::optional<boost::urls::url> url;
    std::string method = "GET";
    HTTPHeaders headers;
    std::optional<Bytes> body;
    // Covers resolving, connecting, TLS, sending the request and reading the whole answer.
    std::chrono::steady_clock::duration timeout = defaultTimeout;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

}  // namespace velto
