#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// One STUN or TURN server; every URL names the same server. An absent user name or
// credential stays absent all the way to the WebRTC stack. The user name and credential are
// the service's secrets: kept in memory only and never printed.
struct ICEServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    // Keys "urls", "username", "credential"; the optional ones only when present.
    OrderedJSON toJSON() const;
    static ICEServer fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

// What a session's peer is built with. The peer reads only `iceServers`, in order; an empty
// list means no STUN or TURN server (a local-network session).
struct ICEConfiguration {
    // Without a renewal time the session renews this long after admission (bounded by expiresAt).
    static constexpr std::chrono::seconds defaultRenewAfter{240};

    std::vector<ICEServer> iceServers;
    std::optional<std::int64_t> ttlSeconds;
    std::optional<SystemTime> expiresAt;
    std::optional<std::int64_t> renewAfterSeconds;

    OrderedJSON toJSON() const;
    static ICEConfiguration fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    static ICEConfiguration decode(ByteView data);

    // How long after `now` the session must renew: the earlier of `expiresAt` and the renewal
    // time (240 s when none is given). Zero or less when that moment has already come. Nothing
    // without `expiresAt`: such a configuration is never renewed.
    std::optional<std::chrono::nanoseconds> renewalDelay(SystemTime now) const;
    // A problem text when the configuration would have to be renewed at once, so that
    // admission refuses it instead of ending a fresh session.
    std::optional<std::string> admissionProblem(SystemTime now) const;

    friend bool operator==(const ICEConfiguration&, const ICEConfiguration&) = default;
};

// Printed without user names and credentials.
std::ostream& operator<<(std::ostream& out, const ICEServer& server);
std::ostream& operator<<(std::ostream& out, const ICEConfiguration& configuration);

}  // namespace velto
