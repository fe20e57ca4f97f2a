#pragma once

#include "VeltoCore/Support/Bytes.h"

namespace velto {

struct DeviceSignature {
    // Whether `signature` (DER ECDSA P-256 over SHA-256) signs `message` under the 65-byte
    // uncompressed `publicKey`. Malformed keys or signatures give false; never throws.
    static bool isValid(ByteView signature, ByteView message, ByteView publicKey);
};

}  // namespace velto
