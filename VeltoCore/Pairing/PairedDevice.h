#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// When a pairing was approved, as seconds since 2001-01-01 00:00:00 UTC. The paired-devices
// file stores exactly this number, so keeping it (rather than a converted clock value) lets a
// record survive any number of rewrites bit for bit.
struct PairingDate {
    // 2001-01-01 00:00:00 UTC in Unix seconds.
    static constexpr std::int64_t referenceUnixSeconds = 978307200;

    double secondsSince2001 = 0;

    static PairingDate now();
    static PairingDate from(std::chrono::system_clock::time_point time);
    std::chrono::system_clock::time_point timePoint() const;

    friend bool operator==(const PairingDate&, const PairingDate&) = default;
    friend auto operator<=>(const PairingDate&, const PairingDate&) = default;
};

// A client the host user approved.
struct PairedDevice {
    DeviceID deviceID;
    std::string name;  // cleaned by DisplayName before it is stored
    Bytes publicKey;
    AuthorizationTier tier = AuthorizationTier::viewOnly;
    PairingDate pairedAt;

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;

    // Reading checks only the identifier's form, the tier and the Base64; any name and any key
    // length pass, and writing stores the record unchanged.
    JSON toJSON() const;
    static PairedDevice fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
};

}  // namespace velto
