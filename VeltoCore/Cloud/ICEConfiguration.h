#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// One STUN or TURN server; every URL names the same server. An absent user name or
// credential stays absent all the way to the WebRTC stack.
struct ICEServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

// What a session's peer is built with. The peer reads only `iceServers`, in order; an empty
// list means no STUN or TURN server (a local-network session).
struct ICEConfiguration {
    std::vector<ICEServer> iceServers;
    std::optional<std::int64_t> ttlSeconds;
    std::optional<std::chrono::system_clock::time_point> expiresAt;
    std::optional<std::int64_t> renewAfterSeconds;

    friend bool operator==(const ICEConfiguration&, const ICEConfiguration&) = default;
};

}  // namespace velto
