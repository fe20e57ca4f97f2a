#pragma once

#include <optional>

#include "VeltoCore/Identity/KeychainError.h"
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
    // Stores the bytes only while nothing is stored; a value already there is kept, and this
    // throws KeychainError(duplicateItem). A store shared between processes makes the look and
    // the write one step for them all; this default only within one.
    virtual void add(ByteView bytes) {
        if (load()) throw KeychainError(KeychainError::duplicateItem);
        save(bytes);
    }
};

}  // namespace velto
