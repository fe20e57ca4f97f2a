#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Pairing/FilePairStore.h"

namespace velto::host {

// The host's paired devices: a `FilePairStore` that survives a damaged file. A file that can be
// read but not decoded (cut short by a crash, edited by hand) is renamed aside beside it, never
// deleted, the move is logged, and the operation runs again on a fresh, empty list, so that
// pairing works again. A file that cannot be read at all (permissions, I/O) still fails, and is
// left where it is.
class RecoveringPairStore final : public PairStore {
public:
    // `setAside` runs, on the calling thread, each time a damaged file was kept aside and a
    // fresh list started: the user is told that devices paired before must pair again.
    explicit RecoveringPairStore(std::filesystem::path url, std::function<void()> setAside = {})
        : store_(std::move(url)), onSetAside_(std::move(setAside)) {}

    const std::filesystem::path& url() const { return store_.url(); }

    std::optional<PairedDevice> device(const DeviceID& id) override;
    void upsert(const PairedDevice& device) override;
    void remove(const DeviceID& id) override;
    std::vector<PairedDevice> all() override;
    // As the file store's, after a damaged file was set aside.
    std::optional<std::string> whyNotWritable() override;

    // Where a damaged file goes: "<name>.damaged-<UTC time>", with "-2", "-3"... when taken.
    static std::string asideName(const std::string& fileName, const std::string& stamp, int attempt);

private:
    template <class Operation>
    auto recovering(Operation operation) -> decltype(operation());
    // Renames the damaged file aside; false when it could not be moved.
    bool setAside();

    FilePairStore store_;
    std::function<void()> onSetAside_;
    // Every operation, with its recovery, one at a time: a fresh file written by one call is
    // never taken for the damaged one by another.
    std::mutex lock_;
};

}  // namespace velto::host
