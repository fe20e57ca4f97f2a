/*
 * Wraps an owned Boost.URL value. Parsing fills it, the getters copy encoded parts out after
 * asking whether the part is present, and the setters edit it in place. Asking first is what keeps
 * an absent part apart from an empty one.
 */
#include "VeltoCore/Support/URLComponents.h"

#include <boost/url/parse.hpp>

namespace velto {

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (parsed.has_error()) return std::nullopt;
    // The parse result only refers to `text`; building a `url` copies the characters, so the
    // object may outlive the caller's text.
    return URLComponents(boost::urls::url(*parsed));
}

std::optional<std::string> URLComponents::scheme() const {
    if (!url_.has_scheme()) return std::nullopt;
    return std::string(url_.scheme());
}

std::optional<std::string> URLComponents::user() const {
    if (!url_.has_userinfo()) return std::nullopt;
    return std::string(url_.encoded_user());
}

std::optional<std::string> URLComponents::password() const {
    // "user@host" has no password, while "user:@host" has an empty one.
    if (!url_.has_password()) return std::nullopt;
    return std::string(url_.encoded_password());
}

std::optional<std::string> URLComponents::host() const {
    if (!url_.has_authority()) return std::nullopt;
    return std::string(url_.encoded_host());
}

std::optional<std::string> URLComponents::port() const {
    if (!url_.has_port()) return std::nullopt;
    return std::string(url_.port());
}

std::string URLComponents::path() const { return std::string(url_.encoded_path()); }

std::optional<std::string> URLComponents::query() const {
    if (!url_.has_query()) return std::nullopt;
    return std::string(url_.encoded_query());
}

std::optional<std::string> URLComponents::fragment() const {
    if (!url_.has_fragment()) return std::nullopt;
    return std::string(url_.encoded_fragment());
}

void URLComponents::setScheme(std::string_view scheme) { url_.set_scheme(scheme); }

void URLComponents::setPath(std::string_view encodedPath) {
    // After an authority, RFC 3986 allows only an empty path or one starting with "/"; otherwise
    // the path would run into the host.
    if (url_.has_authority() && !encodedPath.empty() && encodedPath.front() != '/') {
        url_.set_encoded_path("/" + std::string(encodedPath));
    } else {
        url_.set_encoded_path(encodedPath);
    }
}

}  // namespace velto
