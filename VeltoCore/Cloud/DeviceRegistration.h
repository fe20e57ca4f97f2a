#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// What a device is to the account server; written "host" and "client".
enum class DeviceKind { host, client };

const char* toString(DeviceKind kind);
std::optional<DeviceKind> deviceKindFromString(std::string_view text);
JSON toJSON(DeviceKind kind);
DeviceKind deviceKindFromJSON(const JSON& value, const std::vector<std::string>& codingPath);

// A device announcing itself at sign-in: kind, display name, public signing key (Base64).
struct DeviceRegistration {
    DeviceKind kind;
    std::string name;
    Bytes publicKey;

    JSON toJSON() const;
    static DeviceRegistration fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;
};

}  // namespace velto
