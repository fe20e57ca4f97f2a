#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// A device's lasting identifier: the first 16 bytes of the SHA-256 of its public key, as
// 32 lowercase hexadecimal digits. Every instance holds that form.
class DeviceID {
public:
    static constexpr std::size_t length = 32;

    // Accepts exactly 32 bytes, each one of "0123456789abcdef".
    static std::optional<DeviceID> make(std::string_view rawValue);

    // Derived from the key bytes as given; they are not checked to be a valid key.
    explicit DeviceID(ByteView publicKey);

    const std::string& rawValue() const { return rawValue_; }
    const std::string& description() const { return rawValue_; }

    // A single JSON string; an invalid identifier fails to decode as data corrupted.
    JSON toJSON() const { return rawValue_; }
    static DeviceID fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const DeviceID&, const DeviceID&) = default;
    friend auto operator<=>(const DeviceID&, const DeviceID&) = default;

private:
    struct Checked {};
    DeviceID(Checked, std::string rawValue) : rawValue_(std::move(rawValue)) {}

    std::string rawValue_;
};

inline std::ostream& operator<<(std::ostream& out, const DeviceID& id) { return out << id.rawValue(); }

}  // namespace velto

template <>
struct std::hash<velto::DeviceID> {
    std::size_t operator()(const velto::DeviceID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
