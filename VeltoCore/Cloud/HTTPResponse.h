#pragma once

#include <optional>

#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/HTTPHeaders.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// An HTTP answer's head: whatever its status, judging it is the caller's business.
struct HTTPResponse {
    int statusCode = 0;
    HTTPHeaders headers;
    // The address that was asked (redirects are never followed).
    std::optional<boost::urls::url> url;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

// What an HTTPTransport gives back: the answer's body bytes and its head.
struct HTTPAnswer {
    Bytes data;
    HTTPResponse response;

    friend bool operator==(const HTTPAnswer&, const HTTPAnswer&) = default;
};

}  // namespace velto
