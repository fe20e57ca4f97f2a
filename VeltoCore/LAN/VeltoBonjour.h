#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Identity/DeviceID.h"

namespace velto {

// A host as a client sees it in a browsed TXT record.
struct LANAdvertisement {
    DeviceID deviceID;
    std::string name;
    std::int64_t protocolVersion;

    LANAdvertisement(DeviceID deviceID, std::string name, std::int64_t protocolVersion)
        : deviceID(std::move(deviceID)), name(std::move(name)), protocolVersion(protocolVersion) {}

    friend bool operator==(const LANAdvertisement&, const LANAdvertisement&) = default;
};

// The host's DNS-SD service type and TXT record.
class VeltoBonjour {
public:
    using TXTRecord = std::map<std::string, std::string>;

    static constexpr std::string_view serviceType = "_velto._tcp";

    // "id", "name" (as given, byte for byte) and "v" (this build's protocol version).
    static TXTRecord txtRecord(const DeviceID& deviceID, const std::string& name);
    // Absent unless "id" is a device ID, "name" is present and "v" is a whole decimal
    // integer; other keys are ignored.
    static std::optional<LANAdvertisement> advertisement(const TXTRecord& from);

    VeltoBonjour() = delete;
};

}  // namespace velto

template <>
struct std::hash<velto::LANAdvertisement> {
    std::size_t operator()(const velto::LANAdvertisement& a) const noexcept {
        std::size_t h = std::hash<velto::DeviceID>{}(a.deviceID);
        h = h * 31 + std::hash<std::string>{}(a.name);
        return h * 31 + std::hash<std::int64_t>{}(a.protocolVersion);
    }
};
