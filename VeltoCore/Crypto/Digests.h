#pragma once

#include <cstddef>
#include <utility>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

inline constexpr std::size_t sha256Length = 32;

// SHA-256 digest, 32 bytes.
Bytes sha256(ByteView data);

// A running SHA-256 over data fed in pieces. Copies carry the state, so a copy can be finished
// while the original goes on.
class SHA256 {
public:
    SHA256();
    ~SHA256();
    SHA256(const SHA256& other);
    SHA256& operator=(const SHA256& other);
    SHA256(SHA256&& other) noexcept;
    SHA256& operator=(SHA256&& other) noexcept;

    void update(ByteView data);
    // The digest of everything fed so far; the state itself is left unchanged.
    Bytes finalized() const;

private:
    struct Context;
    Context* context_;
};

// HMAC-SHA256 of `message` under `key`, 32 bytes.
Bytes hmacSHA256(ByteView key, ByteView message);

// Whether `mac` is the HMAC-SHA256 of `message` under `key`; compares in constant time and is
// false for a code of any other length.
bool isValidHMACSHA256(ByteView mac, ByteView key, ByteView message);

// HKDF-SHA256 (RFC 5869), extract and expand. An empty salt means no salt.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);

}  // namespace velto
