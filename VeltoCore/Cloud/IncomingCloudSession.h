#pragma once

#include <memory>
#include <string>

#include "VeltoCore/Cloud/CloudSignalingChannel.h"
#include "VeltoCore/Identity/DeviceID.h"

namespace velto {

// A session the server opened and the signalling client accepted: its identifier, the peer
// that opened it and its channel (already in the client's session table).
struct IncomingCloudSession {
    std::string session;
    DeviceID from;
    std::shared_ptr<CloudSignalingChannel> channel;
};

}  // namespace velto
