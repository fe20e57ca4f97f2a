#pragma once

#include "VeltoCore/Identity/DeviceSigner.h"

namespace velto {

// A key bound to the machine's Secure Enclave. Linux machines have none: `isAvailable()` is
// false and both constructors throw CryptoError(secureEnclaveUnavailable), so a stored enclave
// blob is reported as unusable and new identities are software keys.
class SecureEnclaveDeviceSigner final : public DeviceSigner {
public:
    // Creates a new key in the enclave.
    SecureEnclaveDeviceSigner();
    // Restores a key from the opaque bytes the enclave produced.
    explicit SecureEnclaveDeviceSigner(ByteView dataRepresentation);

    static bool isAvailable() { return false; }

    const Bytes& publicKey() const override { return publicKey_; }
    Bytes signature(ByteView message) const override;
    const Bytes& dataRepresentation() const { return dataRepresentation_; }

private:
    Bytes publicKey_;
    Bytes dataRepresentation_;
};

}  // namespace velto
