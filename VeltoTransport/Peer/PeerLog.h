#pragma once

#include "VeltoCore/Support/Log.h"

namespace velto::transport {

// The peer's logger, shared by the peer and its engine observer.
inline const Log& peerLog() {
    static const Log log(logsubsystem::transport, "peer");
    return log;
}

}  // namespace velto::transport
