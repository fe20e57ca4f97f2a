#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto::host {

// The signed offers of paired devices that the host has taken as proof of a pairing, for the
// host's run. A signed offer is bound to nothing fresh from the host, so anyone who saw it on
// the local network can send it again: only its first use proves anything. What is kept is the
// digest of what was signed (the fingerprint and the description), never of the signature,
// which a copier could re-encode. A real client makes a new description for every connection.
// Callable from any thread.
class SpentOffers {
public:
    // Offers kept per device (the oldest forgotten first) and devices kept (the one used
    // longest ago forgotten first); only offers a paired device's key signed get here.
    static constexpr std::size_t defaultPerDevice = 512;
    static constexpr std::size_t defaultDevices = 64;

    explicit SpentOffers(std::size_t perDevice = defaultPerDevice, std::size_t devices = defaultDevices)
        : perDevice_(perDevice), devices_(devices) {}

    // True the first time `offer` is spent for `device`; false for one whose signed content was
    // spent before.
    bool spend(const DeviceID& device, const SignedSDP& offer);
    bool isSpent(const DeviceID& device, const SignedSDP& offer) const;

    // SHA-256 of the signed bytes.
    static Bytes digest(const SignedSDP& offer);

private:
    struct Device {
        std::deque<Bytes> order;
        std::set<Bytes> digests;
        std::uint64_t lastUse = 0;
    };

    const std::size_t perDevice_;
    const std::size_t devices_;
    mutable std::mutex mutex_;
    std::map<DeviceID, Device> spent_;
    std::uint64_t uses_ = 0;
};

}  // namespace velto::host
