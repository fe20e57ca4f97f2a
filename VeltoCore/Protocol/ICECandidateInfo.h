#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

enum class ICECandidateType { host, srflx, prflx, relay, unknown };

// The kinds of route a session can take.
enum class ICERouteType { lanDirect, cloudDirect, cloudRelay };

const char* toString(ICECandidateType type);
std::optional<ICECandidateType> iceCandidateTypeFromString(std::string_view text);
const char* toString(ICERouteType type);
std::optional<ICERouteType> iceRouteTypeFromString(std::string_view text);

// JSON: the case name as a string; any other string is data corrupted.
JSON toJSON(ICECandidateType type);
ICECandidateType iceCandidateTypeFromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
JSON toJSON(ICERouteType type);
ICERouteType iceRouteTypeFromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

// The word after the first "typ" token (matched in lower case only), lower-cased; unknown when
// there is none or it names no type. Tokens are separated by runs of spaces.
ICECandidateType parseICECandidateType(std::string_view from);

// What one candidate line announces, read by position: transport (token 2), address (4),
// port (5). Lines of fewer than 8 tokens give udp and no address or port. Never fails.
struct ICECandidateInfo {
    ICECandidateType candidateType = ICECandidateType::unknown;
    std::string protocolType = "udp";
    std::optional<std::string> address;
    std::optional<std::int64_t> port;
    bool isIPv6 = false;

    explicit ICECandidateInfo(const ICECandidate& candidate);

    friend bool operator==(const ICECandidateInfo&, const ICECandidateInfo&) = default;
};

}  // namespace velto
