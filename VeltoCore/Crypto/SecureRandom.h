#pragma once

#include <cstddef>
#include <functional>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// `count` bytes from the system's secure random source (OpenSSL's DRBG, seeded by getrandom).
// Throws CryptoError(randomSourceFailed) when the source reports a failure; there is no
// fallback to a weaker source.
Bytes secureRandomBytes(std::size_t count);

// The same over a given source with RAND_bytes' contract (1 on success); lets tests show that
// a failing source fails the call.
using RandomSource = std::function<int(unsigned char* buffer, int count)>;
Bytes secureRandomBytes(std::size_t count, const RandomSource& source);

}  // namespace velto
