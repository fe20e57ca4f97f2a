/*
 * Reads the type, transport, address and port out of an ICE candidate line and converts the
 * candidate and route enums to and from their names. A line is split into tokens once; the type is
 * searched for by its "typ" marker, while the other fields are taken by position. Parsing a
 * candidate line reports trouble through unknown or absent values, whereas the JSON readers throw
 * DecodingError for a name they do not know. Both ways share the same name tables.
 */
#include "VeltoCore/Protocol/ICECandidateInfo.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <vector>

namespace velto {

namespace {

// Indexed by the enum's numeric value, so the order must match the declaration of
// ICECandidateType; a new case needs its name at the same position.
constexpr std::array<const char*, 5> candidateTypeNames = {"host", "srflx", "prflx", "relay", "unknown"};
// Same rule as above, for ICERouteType.
constexpr std::array<const char*, 3> routeTypeNames = {"lanDirect", "cloudDirect", "cloudRelay"};

// Returns the case whose number is the index of the matching name. The comparison is exact, so
// "Host" is not found; callers that accept other casing lower it first.
template <class E, std::size_t N>
std::optional<E> fromNames(const std::array<const char*, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The returned views point into the line's own storage, so that text must outlive them.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        // Two spaces in a row give an empty range here, which is skipped, so extra spaces do not
        // shift the token positions.
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The root locale keeps the result independent of the system language; Turkish rules, for example,
// would turn "I" into a dotless i and break the name match.
std::string lowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// An optional sign, then decimal digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimal(std::string_view token) {
    std::string_view digits = token;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    // from_chars accepts a leading minus but no plus, which is why a plus was dropped above. A
    // value beyond 64 bits sets the error and gives nothing.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ICECandidateType typeAfterTyp(const std::vector<std::string_view>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] != "typ") continue;
        // A line that ends in "typ" has no word to read. The first "typ" decides, and later ones
        // are not looked at.
        if (i + 1 == parts.size()) return ICECandidateType::unknown;
        return iceCandidateTypeFromString(lowercased(parts[i + 1])).value_or(ICECandidateType::unknown);
    }
    return ICECandidateType::unknown;
}

}  // namespace

const char* toString(ICECandidateType type) { return candidateTypeNames[static_cast<std::size_t>(type)]; }

std::optional<ICECandidateType> iceCandidateTypeFromString(std::string_view text) {
    return fromNames<ICECandidateType>(candidateTypeNames, text);
}

const char* toString(ICERouteType type) { return routeTypeNames[static_cast<std::size_t>(type)]; }

std::optional<ICERouteType> iceRouteTypeFromString(std::string_view text) {
    return fromNames<ICERouteType>(routeTypeNames, text);
}

namespace {

// Shared reader for both enums; typeName serves only the error text, and codingPath tells where in
// the document the bad name stood.
template <class Enum>
Enum fromJSON(const JSON& value, const std::vector<std::string>& codingPath, std::string_view typeName,
              std::optional<Enum> (*fromString)(std::string_view)) {
    auto text = json::asString(value, codingPath);
    auto parsed = fromString(text);
    if (!parsed) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                            json::invalidCaseDescription(typeName, text));
    }
    return *parsed;
}

}  // namespace

JSON toJSON(ICECandidateType type) {
    return toString(type);
}

ICECandidateType iceCandidateTypeFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    return fromJSON<ICECandidateType>(value, codingPath, "ICECandidateType", iceCandidateTypeFromString);
}

JSON toJSON(ICERouteType type) {
    return toString(type);
}

ICERouteType iceRouteTypeFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    return fromJSON<ICERouteType>(value, codingPath, "ICERouteType", iceRouteTypeFromString);
}

ICECandidateType parseICECandidateType(std::string_view from) { return typeAfterTyp(tokens(from)); }

ICECandidateInfo::ICECandidateInfo(const ICECandidate& candidate) {
    auto parts = tokens(candidate.sdp);
    // Set before the length check, so a short line still yields its type: "typ relay" gives relay
    // with the default transport and no address.
    candidateType = typeAfterTyp(parts);
    // Guards the fixed indexes below. "c 1 UDP 9 a:b 5000 typ host" has exactly 8 tokens and gives
    // udp, a:b, port 5000 and isIPv6 true.
    if (parts.size() < 8) return;
    protocolType = lowercased(parts[2]);
    address = std::string(parts[4]);
    // A token that is not a number leaves the port absent while the address stays set. The value
    // is not checked against the port range.
    port = decimal(parts[5]);
    isIPv6 = address->find(':') != std::string::npos;
}

}  // namespace velto
