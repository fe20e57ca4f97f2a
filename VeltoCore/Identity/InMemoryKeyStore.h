#pragma once

#include <mutex>

#include "VeltoCore/Identity/KeyStore.h"

namespace velto {

// Holders of the same object share its value. Never fails.
class InMemoryKeyStore final : public KeyStore {
public:
    InMemoryKeyStore() = default;

    std::optional<Bytes> load() override;
    void save(ByteView bytes) override;
    void remove() override;
    void add(ByteView bytes) override;

private:
    std::mutex mutex_;
    std::optional<Bytes> stored_;
};

}  // namespace velto
