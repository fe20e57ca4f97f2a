/*
 * Remembers by digest which offers each device has spent, within a bound on devices and on offers
 * per device. A device's digests are held twice: the set tells whether one was seen, the deque
 * tells which is oldest, and both must change together under the mutex.
 */
#include "VeltoHost/Pairing/SpentOffers.h"

#include <algorithm>

#include "VeltoCore/Crypto/Digests.h"

namespace velto::host {

Bytes SpentOffers::digest(const SignedSDP& offer) {
    auto payload = SignedSDP::signingPayload(offer.fingerprint(), offer.sdp());
    return sha256(ByteView(payload.data(), payload.size()));
}

bool SpentOffers::spend(const DeviceID& device, const SignedSDP& offer) {
    auto spent = digest(offer);
    std::lock_guard lock(mutex_);
    auto entry = spent_.find(device);
    if (entry == spent_.end()) {
        // Only a device not yet known needs room; the one with the smallest lastUse goes, along
        // with its digests.
        if (spent_.size() >= devices_) {
            auto oldest = std::min_element(spent_.begin(), spent_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            spent_.erase(oldest);
        }
        entry = spent_.emplace(device, Device{}).first;
    }
    auto& kept = entry->second;
    // A repeated offer counts as use of the device too.
    kept.lastUse = ++uses_;
    // A repeat returns here, before the deque is touched, so it neither adds a second entry nor
    // makes the digest younger.
    if (!kept.digests.insert(spent).second) return false;
    kept.order.push_back(std::move(spent));
    if (kept.order.size() > perDevice_) {
        kept.digests.erase(kept.order.front());
        kept.order.pop_front();
    }
    return true;
}

bool SpentOffers::isSpent(const DeviceID& device, const SignedSDP& offer) const {
    auto spent = digest(offer);
    std::lock_guard lock(mutex_);
    auto entry = spent_.find(device);
    return entry != spent_.end() && entry->second.digests.contains(spent);
}

}  // namespace velto::host
