#pragma once

#include <cstdint>
#include <set>

#include "VeltoCore/Support/UUID.h"

namespace velto::host {

// Confirms that capture hides the host's own windows on these displays of this session, so
// curtain windows the host shows there stay invisible to the client.
struct CurtainCaptureExclusion {
    UUID sessionID;
    std::set<std::uint32_t> displayIDs;

    friend bool operator==(const CurtainCaptureExclusion&, const CurtainCaptureExclusion&) = default;
};

}  // namespace velto::host
