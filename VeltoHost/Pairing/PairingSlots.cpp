/*
 * Keeps the IDs of the sessions that hold a slot in one mutex-guarded set, so acquire checks the
 * limit and claims in a single step.
 */
#include "VeltoHost/Pairing/PairingSlots.h"

namespace velto::host {

bool PairingSlots::isHeldByOther(const UUID& sessionID) const {
    std::lock_guard lock(mutex_);
    // For a sole holder asking about itself, 1 > 1 is false.
    return holders_.size() > holders_.count(sessionID);
}

bool PairingSlots::acquire(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    if (holders_.contains(sessionID)) return true;
    if (holders_.size() >= limit_) return false;
    holders_.insert(sessionID);
    return true;
}

void PairingSlots::release(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    holders_.erase(sessionID);
}

}  // namespace velto::host
