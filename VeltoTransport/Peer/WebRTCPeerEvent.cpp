/*
 * Gives the spelling of peer roles and connection states as text; both switches name each
 * enumerator without a default, so a value outside the enumeration, reachable through a cast,
 * falls through to "unknown".
 */
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"

namespace velto::transport {

std::string_view toString(WebRTCPeerRole role) {
    switch (role) {
    case WebRTCPeerRole::offerer: return "offerer";
    case WebRTCPeerRole::answerer: return "answerer";
    }
    return "unknown";
}

std::string_view toString(WebRTCPeerConnectionState state) {
    using S = WebRTCPeerConnectionState;
    switch (state) {
    case S::new_: return "new";
    case S::connecting: return "connecting";
    case S::connected: return "connected";
    case S::disconnected: return "disconnected";
    case S::failed: return "failed";
    case S::closed: return "closed";
    }
    return "unknown";
}

}  // namespace velto::transport
