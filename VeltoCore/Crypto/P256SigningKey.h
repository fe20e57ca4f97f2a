#pragma once

#include <memory>

#include "VeltoCore/Support/Bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velto {

inline constexpr std::size_t p256PublicKeyLength = 65;   // 0x04, X, Y
inline constexpr std::size_t p256PrivateKeyLength = 32;  // big-endian scalar

// A P-256 signing key held in memory. Immutable; copies share the key.
class P256SigningKey {
public:
    // A new random key whose public Y is the smaller of Y and p - Y (compact-representable).
    // Throws CryptoError when the secure random source fails.
    static P256SigningKey generate();
    // Throws CryptoError(invalidKey) unless `scalar` is 32 bytes holding 1 <= d < n.
    static P256SigningKey fromRawRepresentation(ByteView scalar);

    // Uncompressed SEC 1 point, 65 bytes.
    const Bytes& publicKey() const { return publicKey_; }
    // The 32-byte private scalar. Secret: never log it or put it in an error text.
    Bytes rawRepresentation() const;
    // ECDSA over SHA-256 of `message`, DER-encoded.
    Bytes signature(ByteView message) const;

private:
    P256SigningKey(std::shared_ptr<EVP_PKEY> key, Bytes publicKey)
        : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

    std::shared_ptr<EVP_PKEY> key_;
    Bytes publicKey_;
};

// Whether `signature` (DER) is a valid ECDSA P-256 SHA-256 signature of `message` under the
// 65-byte uncompressed `publicKey`. Malformed keys or signatures give false.
bool isValidP256Signature(ByteView signature, ByteView message, ByteView publicKey);

}  // namespace velto
