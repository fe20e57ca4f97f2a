#pragma once

#include <mutex>
#include <optional>

#include "VeltoCore/Support/UUID.h"

namespace velto::host {

// The host's one controlling session. Claimed at pairing approval and at streaming start,
// freed by that session's teardown. Callable from any thread.
class ControllingSlot {
public:
    // True when the session holds the slot afterwards (claiming again is harmless).
    bool claim(const UUID& sessionID);
    // Gives the slot up only if that session holds it.
    void release(const UUID& sessionID);
    std::optional<UUID> holder() const;

private:
    mutable std::mutex mutex_;
    std::optional<UUID> holder_;
};

}  // namespace velto::host
