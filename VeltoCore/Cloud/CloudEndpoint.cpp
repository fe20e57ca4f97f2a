/*
 * Decides whether a text is acceptable as a public HTTPS address. The raw text is checked first,
 * then its parsed parts, and the host name last and most closely. The first failed test ends the
 * work with no address; nothing is repaired or rewritten to make it pass.
 */
#include "VeltoCore/Cloud/CloudEndpoint.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "VeltoCore/Support/URLComponents.h"
#include "VeltoCore/Support/UnicodeScalars.h"

namespace velto {

namespace {

constexpr std::size_t maxHostLength = 253;
constexpr std::size_t maxLabelLength = 63;

// Special-use single-label names (loopback, multicast DNS, and the reserved top-level names)
// and the documentation domains; each is refused together with every name below it.
constexpr std::array<std::string_view, 8> reservedNames = {
    "localhost", "local", "invalid", "test", "example", "example.com", "example.net", "example.org"};

bool hasSurroundingWhiteSpace(std::string_view text) {
    if (text.empty()) return false;
    auto scalars = unicodeScalars(text);
    return isUnicodeWhiteSpace(scalars.front()) || isUnicodeWhiteSpace(scalars.back());
}

bool isOrIsBelow(std::string_view host, std::string_view name) {
    if (host == name) return true;
    // The dot must stand right before the name, so "a.test" is below "test" while "contest" is
    // not.
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

bool readsAsInt64(std::string_view label) {
    if (label.empty()) return false;
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
    if (label.front() == '+') label.remove_prefix(1);
    std::int64_t value;
    auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value);
    return error == std::errc() && end == label.data() + label.size();
}

bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > maxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool isPublicHostName(const std::string& host) {
    std::vector<std::string_view> labels;
    std::string_view rest = host;
    // Empty labels are kept: "a..b" gives "a", "" and "b", and isValidLabel then refuses the name.
    // A trailing dot fails the same way.
    for (;;) {
        auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (host.size() > maxHostLength || labels.size() < 2) return false;
    for (auto name : reservedNames) {
        if (isOrIsBelow(host, name)) return false;
    }
    if (std::all_of(labels.begin(), labels.end(), readsAsInt64)) return false;
    return std::all_of(labels.begin(), labels.end(), isValidLabel);
}

bool isValidPort(const std::string& port) {
    int value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be consumed, so "443x" fails, as do an empty port, 0 and 65536.
    return !port.empty() && error == std::errc() && end == port.data() + port.size() && value >= 1 &&
           value <= 65535;
}

}  // namespace

std::optional<boost::urls::url> CloudEndpoint::productionURL(std::string_view text) {
    if (hasSurroundingWhiteSpace(text)) return std::nullopt;
    if (text.find("$(") != std::string_view::npos) return std::nullopt;
    auto components = URLComponents::parse(text);
    if (!components) return std::nullopt;
    auto scheme = components->scheme();
    if (!scheme || asciiLowercased(*scheme) != "https") return std::nullopt;
    if (components->user() || components->password() || components->query() || components->fragment()) {
        return std::nullopt;
    }
    auto host = components->host();
    // Lowercased first, because the reserved names and the label test know only lowercase letters.
    if (!host || !isPublicHostName(asciiLowercased(*host))) return std::nullopt;
    if (auto port = components->port(); port && !isValidPort(*port)) return std::nullopt;
    return components->url();
}

}  // namespace velto
