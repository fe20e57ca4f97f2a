#include "VeltoCore/Identity/DeviceID.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace velto {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string derive(ByteView publicKey) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(publicKey.data(), publicKey.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) != 1 ||
        digestLength != 32) {
        // Only an unusable crypto library gets here; there is no identifier to fall back to.
        throw std::runtime_error("SHA-256 is not available");
    }
    return hexString(ByteView(digest.data(), DeviceID::length / 2));
}

}  // namespace

std::optional<DeviceID> DeviceID::make(std::string_view rawValue) {
    if (rawValue.size() != length) return std::nullopt;
    for (char c : rawValue) {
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
