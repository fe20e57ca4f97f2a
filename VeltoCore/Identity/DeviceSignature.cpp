/*
 * Turns the P-256 signature check into a plain yes or no.
 */
#include "VeltoCore/Identity/DeviceSignature.h"

#include "VeltoCore/Crypto/P256SigningKey.h"

namespace velto {

bool DeviceSignature::isValid(ByteView signature, ByteView message, ByteView publicKey) {
    try {
        return isValidP256Signature(signature, message, publicKey);
    } catch (...) {
        // Whatever the check throws counts as not valid.
        return false;
    }
}

}  // namespace velto
