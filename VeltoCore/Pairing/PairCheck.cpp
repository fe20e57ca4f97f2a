/*
 * Accepts a device only if its stored record holds the same public key.
 */
#include "VeltoCore/Pairing/PairCheck.h"

namespace velto {

bool PairCheck::isPaired(const Hello& hello, PairStore& store) {
    auto stored = store.device(hello.deviceID);
    return stored && stored->publicKey == hello.publicKey;
}

}  // namespace velto
