#pragma once

#include <cstdint>
#include <optional>

#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// Numbers the clipboard messages of each direction, refuses stale remote ones and keeps a side
// from echoing back what it has just received. Failures are FileTransferErrors and leave the
// state as it was.
class ClipboardSyncState {
public:
    ClipboardSyncState() = default;

    // The content message for local content, or nothing when it is what the peer sent last
    // (unless `force`).
    std::optional<ClipboardMessage> outgoing(ClipboardType type, const Bytes& data, bool authorized,
                                             std::int64_t maximumBytes, bool force);
    // The clear message, or nothing when the peer's own clear was the last thing received
    // (unless `force`).
    std::optional<ClipboardMessage> outgoingClear(bool authorized, bool force);
    // Whether a remote content or clear is new and must be applied; other kinds are never new.
    bool receive(const ClipboardMessage& message, bool authorized, std::int64_t maximumBytes);

    // Whether `count` bytes may travel under `maximumBytes` and the message's own bound.
    static bool fits(std::size_t count, std::int64_t maximumBytes);

private:
    std::uint64_t outgoingSequence_ = 0;
    std::optional<std::uint64_t> incomingSequence_;
    std::optional<Bytes> lastRemoteDigest_;
    bool lastRemoteWasClear_ = false;
};

}  // namespace velto
