/*
 * Keeps paired devices in a map keyed by the raw device ID, so saving a known ID replaces its
 * record and removing an unknown one does nothing. Every access to the map takes the lock.
 */
#include "VeltoCore/Pairing/InMemoryPairStore.h"

namespace velto {

std::optional<PairedDevice> InMemoryPairStore::device(const DeviceID& id) {
    std::lock_guard guard(lock_);
    auto it = devices_.find(id.rawValue());
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

void InMemoryPairStore::upsert(const PairedDevice& device) {
    std::lock_guard guard(lock_);
    devices_.insert_or_assign(device.deviceID.rawValue(), device);
}

void InMemoryPairStore::remove(const DeviceID& id) {
    std::lock_guard guard(lock_);
    devices_.erase(id.rawValue());
}

std::vector<PairedDevice> InMemoryPairStore::all() {
    // Records are copied under the lock and sorted after its release, so sorting holds up no other
    // thread.
    std::vector<PairedDevice> copy;
    {
        std::lock_guard guard(lock_);
        copy.reserve(devices_.size());
        for (const auto& [id, device] : devices_) copy.push_back(device);
    }
    sortByPairingDate(copy);
    return copy;
}

}  // namespace velto
