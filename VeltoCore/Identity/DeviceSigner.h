#pragma once

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// A device's lasting P-256 signing key. Immutable once made; usable from any thread.
class DeviceSigner {
public:
    virtual ~DeviceSigner() = default;

    // 65-byte uncompressed public point.
    virtual const Bytes& publicKey() const = 0;
    // DER ECDSA signature over SHA-256 of `message`; may throw the key's error.
    virtual Bytes signature(ByteView message) const = 0;
};

}  // namespace velto
