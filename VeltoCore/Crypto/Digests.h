#pragma once

#include <cstddef>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

inline constexpr std::size_t sha256Length = 32;

// SHA-256 digest, 32 bytes.
Bytes sha256(ByteView data);

// HMAC-SHA256 of `message` under `key`, 32 bytes.
Bytes hmacSHA256(ByteView key, ByteView message);

// Whether `mac` is the HMAC-SHA256 of `message` under `key`; compares in constant time and is
// false for a code of any other length.
bool isValidHMACSHA256(ByteView mac, ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869), extract and expand. An empty salt means no salt.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);

}  // namespace velto
