#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace velto {

// An address split into its parts by the rules of RFC 3986 (Boost.URL). Each optional part is
// absent only when its delimiter is missing: "https://host/?" has an empty query, "https://@host"
// an empty user, "https://host:" an empty port. Parts are the encoded texts as written.
class URLComponents {
public:
    // Nothing for a text that is not an RFC 3986 URI reference.
    static std::optional<URLComponents> parse(std::string_view text);
    explicit URLComponents(boost::urls::url url) : url_(std::move(url)) {}

    std::optional<std::string> scheme() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    std::optional<std::string> host() const;
    std::optional<std::string> port() const;
    std::string path() const;
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    void setScheme(std::string_view scheme);
    // An encoded path; with an authority a path that does not begin with "/" gets one.
    void setPath(std::string_view encodedPath);

    const boost::urls::url& url() const { return url_; }
    std::string string() const { return std::string(url_.buffer()); }

private:
    boost::urls::url url_;
};

}  // namespace velto
