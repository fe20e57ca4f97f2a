#pragma once

#include <map>
#include <mutex>
#include <string>

#include "VeltoCore/Pairing/PairStore.h"

namespace velto {

// The same records in memory only; never fails.
class InMemoryPairStore final : public PairStore {
public:
    std::optional<PairedDevice> device(const DeviceID& id) override;
    void upsert(const PairedDevice& device) override;
    void remove(const DeviceID& id) override;
    std::vector<PairedDevice> all() override;

private:
    std::mutex lock_;
    std::map<std::string, PairedDevice> devices_;
};

}  // namespace velto
