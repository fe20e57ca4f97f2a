/*
 * Refuses every attempt to create, restore or use an enclave key with the same error, so no
 * instance ever comes into being.
 */
#include "VeltoCore/Identity/SecureEnclaveDeviceSigner.h"

#include "VeltoCore/Crypto/CryptoError.h"

namespace velto {

SecureEnclaveDeviceSigner::SecureEnclaveDeviceSigner() {
    throw CryptoError(CryptoError::Case::secureEnclaveUnavailable);
}

SecureEnclaveDeviceSigner::SecureEnclaveDeviceSigner(ByteView) {
    throw CryptoError(CryptoError::Case::secureEnclaveUnavailable);
}

// Needed because the base method is pure virtual.
Bytes SecureEnclaveDeviceSigner::signature(ByteView) const {
    throw CryptoError(CryptoError::Case::secureEnclaveUnavailable);
}

}  // namespace velto
