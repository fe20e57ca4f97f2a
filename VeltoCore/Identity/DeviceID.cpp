/*
 * Makes device identifiers by two routes, hashing a public key or checking given text; fromJSON
 * goes through make, so decoded text meets the same check.
 */
#include "VeltoCore/Identity/DeviceID.h"

#include "VeltoCore/Crypto/Digests.h"

namespace velto {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string derive(ByteView publicKey) {
    Bytes digest = sha256(publicKey);
    // Each byte gives two digits, so 32 / 2 = 16 of the digest's 32 bytes are kept.
    return hexString(ByteView(digest).first(DeviceID::length / 2));
}

}  // namespace

std::optional<DeviceID> DeviceID::make(std::string_view rawValue) {
    if (rawValue.size() != length) return std::nullopt;
    for (char c : rawValue) {
        // Upper case is refused, not folded: one identifier has one spelling, and comparing the
        // text is enough.
        if (!isLowerHexDigit(c)) return std::nullopt;
    }
    return DeviceID(Checked{}, std::string(rawValue));
}

DeviceID::DeviceID(ByteView publicKey) : rawValue_(derive(publicKey)) {}

DeviceID DeviceID::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    auto id = make(json::asString(value, codingPath));
    if (!id) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                            "Invalid device identifier: expected 32 lowercase hexadecimal digits.");
    }
    return *id;
}

}  // namespace velto
