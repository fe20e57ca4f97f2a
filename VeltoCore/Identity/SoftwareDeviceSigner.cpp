/*
 * Makes the key afresh or from stored bytes; if that throws, no signer exists.
 */
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"

namespace velto {

SoftwareDeviceSigner::SoftwareDeviceSigner() : key_(P256SigningKey::generate()) {}

SoftwareDeviceSigner::SoftwareDeviceSigner(ByteView rawRepresentation)
    : key_(P256SigningKey::fromRawRepresentation(rawRepresentation)) {}

}  // namespace velto
