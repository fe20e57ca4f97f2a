/*
 * Fills a buffer from a random source that signals success with 1, and throws on a different
 * result, so a caller gets complete output or an exception.
 */
#include "VeltoCore/Crypto/SecureRandom.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <limits>

#include "VeltoCore/Crypto/CryptoError.h"

namespace velto {

Bytes secureRandomBytes(std::size_t count) {
    return secureRandomBytes(count, [](unsigned char* buffer, int n) { return RAND_bytes(buffer, n); });
}

Bytes secureRandomBytes(std::size_t count, const RandomSource& source) {
    // The source counts in int, so a size that would not survive the cast is refused before
    // allocating.
    if (count > std::size_t(std::numeric_limits<int>::max())) {
        throw CryptoError(CryptoError::Case::randomSourceFailed);
    }
    Bytes out(count);
    // An empty request succeeds without calling the source.
    if (count == 0) return out;
    if (source(out.data(), static_cast<int>(count)) != 1) {
        // Do not hand back whatever a failed source left behind.
        OPENSSL_cleanse(out.data(), out.size());
        throw CryptoError(CryptoError::Case::randomSourceFailed);
    }
    return out;
}

}  // namespace velto
