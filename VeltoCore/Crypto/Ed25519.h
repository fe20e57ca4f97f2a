#pragma once

#include <cstddef>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

inline constexpr std::size_t ed25519PublicKeyLength = 32;
inline constexpr std::size_t ed25519SignatureLength = 64;

// Whether `signature` is a valid Ed25519 signature of `message` by the raw 32-byte
// `publicKey`. False for a key or signature of another length or one the library refuses.
bool isValidEd25519Signature(ByteView publicKey, ByteView signature, ByteView message);

}  // namespace velto
