/*
 * Keeps at most one session ID under a mutex: the first claim wins, and later ones fail until that
 * same session releases it.
 */
#include "VeltoHost/Session/ControllingSlot.h"

namespace velto::host {

bool ControllingSlot::claim(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    if (!holder_) holder_ = sessionID;
    return holder_ == sessionID;
}

void ControllingSlot::release(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    if (holder_ == sessionID) holder_.reset();
}

std::optional<UUID> ControllingSlot::holder() const {
    std::lock_guard lock(mutex_);
    return holder_;
}

}  // namespace velto::host
