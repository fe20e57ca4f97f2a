#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Pairing/PairedDevice.h"

namespace velto {

// The host's approved clients. Every operation may throw the store's own error; each
// instance serialises its operations, so one store may be shared between threads.
class PairStore {
public:
    virtual ~PairStore() = default;

    virtual std::optional<PairedDevice> device(const DeviceID& id) = 0;
    // Afterwards the store holds `device` and no other record with its identifier.
    virtual void upsert(const PairedDevice& device) = 0;
    // Removing an unknown identifier is no error.
    virtual void remove(const DeviceID& id) = 0;
    // Oldest pairing first; equal dates by identifier text.
    virtual std::vector<PairedDevice> all() = 0;
    // Why a new pairing could not be kept now, in a sentence that names the file and the
    // cause; none when it could. A store in memory always can.
    virtual std::optional<std::string> whyNotWritable() { return std::nullopt; }
};

// The order of `PairStore::all()`.
void sortByPairingDate(std::vector<PairedDevice>& devices);

}  // namespace velto
