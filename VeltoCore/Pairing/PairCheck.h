#pragma once

#include "VeltoCore/Pairing/PairStore.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

namespace velto {

struct PairCheck {
    // True exactly when the store holds the hello's device with the same public key, byte for
    // byte. The hello's pinnedHost flag plays no part; a store failure is passed on.
    static bool isPaired(const Hello& hello, PairStore& store);
};

}  // namespace velto
