#pragma once

#include "VeltoCore/Crypto/P256SigningKey.h"
#include "VeltoCore/Identity/DeviceSigner.h"

namespace velto {

// A signing key held in process memory, stored as its 32-byte scalar.
class SoftwareDeviceSigner final : public DeviceSigner {
public:
    // A new random key.
    SoftwareDeviceSigner();
    // Restores a key; throws CryptoError(invalidKey) unless the bytes are a valid P-256 scalar.
    explicit SoftwareDeviceSigner(ByteView rawRepresentation);

    const Bytes& publicKey() const override { return key_.publicKey(); }
    Bytes signature(ByteView message) const override { return key_.signature(message); }

    // The private scalar: only ever handed to a key store.
    Bytes rawRepresentation() const { return key_.rawRepresentation(); }

private:
    P256SigningKey key_;
};

}  // namespace velto
