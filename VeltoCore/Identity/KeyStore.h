#pragma once

#include <optional>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// Keeps one secret byte string. `remove` stands for the store's delete operation.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The stored bytes, or nullopt when nothing is stored.
    virtual std::optional<Bytes> load() = 0;
    // Replaces any earlier value.
    virtual void save(ByteView bytes) = 0;
    // Removing when nothing is stored is no failure.
    virtual void remove() = 0;
};

}  // namespace velto
