#pragma once

#include <cstddef>
#include <mutex>
#include <set>

#include "VeltoCore/Support/UUID.h"

namespace velto::host {

// One pairing at a time: only a holder may have a pairing code on screen or wait for
// approval. Callable from any thread.
class PairingSlots {
public:
    static constexpr std::size_t defaultLimit = 1;

    explicit PairingSlots(std::size_t limit = defaultLimit) : limit_(limit) {}

    // Whether a session other than this one holds a slot; claims nothing.
    bool isHeldByOther(const UUID& sessionID) const;
    // True when the session holds a slot afterwards.
    bool acquire(const UUID& sessionID);
    // Releasing twice, or without holding, changes nothing.
    void release(const UUID& sessionID);

    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::set<UUID> holders_;
};

}  // namespace velto::host
