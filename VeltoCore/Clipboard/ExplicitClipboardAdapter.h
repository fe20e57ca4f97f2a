#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "VeltoCore/Clipboard/ClipboardBackend.h"
#include "VeltoCore/Clipboard/ClipboardSyncState.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// One side's clipboard endpoint: reads and writes the local clipboard through its backend and
// turns it into clipboard messages and back. Nothing watches the clipboard; content moves only
// when a side pushes or asks. No lock of its own: every call comes from one thread. `now` is
// seconds on the caller's monotonic clock. Failures are FileTransferErrors and change nothing.
class ExplicitClipboardAdapter {
public:
    static constexpr std::size_t recentRequestLimit = 16;
    static constexpr double requestDeadline = 10;
    static constexpr double minimumRequestInterval = 1;

    explicit ExplicitClipboardAdapter(std::shared_ptr<ClipboardBackend> backend);

    // The local clipboard as a push, or nothing when it still holds what the peer sent last
    // (or is empty after the peer's clear).
    std::optional<ClipboardMessage> outgoing(bool authorized, std::int64_t maximumBytes);

    // Asks the peer for its clipboard; one request at a time until its deadline.
    ClipboardMessage request(bool authorized, double now);
    void cancelPendingRequest();

    // The answer to a received request; nothing for any other kind.
    std::optional<ClipboardMessage> responseForRequest(const ClipboardMessage& message, bool authorized,
                                                       std::int64_t maximumBytes, double now);

    // Whether a received message changed the local clipboard.
    bool apply(const ClipboardMessage& message, bool authorized, std::int64_t maximumBytes, double now);

private:
    struct PendingRequest {
        UUID id;
        double deadline = 0;
    };

    std::optional<ClipboardMessage> snapshotMessage(std::int64_t maximumBytes, bool force);
    // Whether a reply for `requestID` answers the pending request; throws unauthorized if not.
    void checkResolves(const UUID& requestID, double now) const;

    std::shared_ptr<ClipboardBackend> backend_;
    ClipboardSyncState state_;
    std::optional<PendingRequest> pendingRequest_;
    std::deque<UUID> recentRequests_;
    std::optional<double> lastRequestTime_;
};

}  // namespace velto
