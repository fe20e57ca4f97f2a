/*
 * Converts between a host's identity and the TXT record it publishes. Writing fills three keys;
 * reading gives a result only if all three are present and the ID and version parse, so a caller
 * never sees a half-filled host.
 */
#include "VeltoCore/LAN/VeltoBonjour.h"

#include <charconv>

#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

namespace {

// A whole decimal integer with an optional sign, within 64 bits; nothing else around it.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
    // The sign is split off so the digit loop rejects a second one: "+7" and "-7" pass, "+-7" does
    // not. A lone sign leaves no digits and is refused.
    bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
    std::string_view digits = text.substr(hasSign ? 1 : 0);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = text.front() == '-' ? text : digits;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits alone can still exceed 64 bits; from_chars then reports an error and the text counts
    // as absent.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

VeltoBonjour::TXTRecord VeltoBonjour::txtRecord(const DeviceID& deviceID, const std::string& name) {
    return {{"id", deviceID.rawValue()}, {"name", name}, {"v", std::to_string(veltoProtocolVersion)}};
}

std::optional<LANAdvertisement> VeltoBonjour::advertisement(const TXTRecord& from) {
    auto id = from.find("id");
    auto name = from.find("name");
    auto version = from.find("v");
    if (id == from.end() || name == from.end() || version == from.end()) return std::nullopt;
    auto deviceID = DeviceID::make(id->second);
    if (!deviceID) return std::nullopt;
    auto protocolVersion = wholeInteger(version->second);
    if (!protocolVersion) return std::nullopt;
    return LANAdvertisement(*deviceID, name->second, *protocolVersion);
}

}  // namespace velto
