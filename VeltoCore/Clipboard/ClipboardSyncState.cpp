/*
 * Decides which clipboard changes cross between two peers, using one counter for each direction
 * and a record of the last thing received. Receiving stores the digest of the content, or the fact
 * of a clear, and the outgoing methods compare local changes with that record to suppress echoes.
 * Checks come before changes, so a throw leaves the counters and the record intact.
 */
#include "VeltoCore/Clipboard/ClipboardSyncState.h"

#include <limits>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferError.h"

namespace velto {

namespace {

using Error = FileTransferError::Case;

// The type goes into the hash, so equal bytes of another type are not taken for an echo.
Bytes contentDigest(ClipboardType type, ByteView data) {
    Bytes input = bytesOf(toString(type));
    input.insert(input.end(), data.begin(), data.end());
    return sha256(input);
}

void requireAuthorized(bool authorized) {
    if (!authorized) throw FileTransferError(Error::unauthorized);
}

}  // namespace

bool ClipboardSyncState::fits(std::size_t count, std::int64_t maximumBytes) {
    // Must precede the cast, which would turn a negative limit into a huge one.
    if (maximumBytes < 0) return false;
    return count <= static_cast<std::uint64_t>(maximumBytes) && count <= ClipboardMessage::maxBytes;
}

std::optional<ClipboardMessage> ClipboardSyncState::outgoing(ClipboardType type, const Bytes& data, bool authorized,
                                                             std::int64_t maximumBytes, bool force) {
    requireAuthorized(authorized);
    if (!fits(data.size(), maximumBytes)) throw FileTransferError(Error::invalidManifest);
    if (!force && lastRemoteDigest_ == contentDigest(type, data)) return std::nullopt;
    // A wrapped counter would restart at 0, which receive on the other side refuses as stale.
    if (outgoingSequence_ == std::numeric_limits<std::uint64_t>::max()) throw FileTransferError(Error::invalidOffset);
    ++outgoingSequence_;
    // Once newer local content is sent, the peer's earlier content is no longer an echo: after
    // receiving A and sending B, copying A again sends it.
    lastRemoteDigest_.reset();
    lastRemoteWasClear_ = false;
    return ClipboardMessage::Content{type, data, outgoingSequence_};
}

std::optional<ClipboardMessage> ClipboardSyncState::outgoingClear(bool authorized, bool force) {
    requireAuthorized(authorized);
    if (!force && lastRemoteWasClear_) return std::nullopt;
    if (outgoingSequence_ == std::numeric_limits<std::uint64_t>::max()) throw FileTransferError(Error::invalidOffset);
    ++outgoingSequence_;
    lastRemoteDigest_.reset();
    lastRemoteWasClear_ = false;
    return ClipboardMessage::Clear{outgoingSequence_};
}

bool ClipboardSyncState::receive(const ClipboardMessage& message, bool authorized, std::int64_t maximumBytes) {
    requireAuthorized(authorized);
    std::uint64_t sequence = 0;
    std::optional<Bytes> digest;
    if (const auto* content = message.get<ClipboardMessage::Content>()) {
        if (!fits(content->data.size(), maximumBytes)) throw FileTransferError(Error::invalidManifest);
        digest = contentDigest(content->type, content->data);
        sequence = content->sequence;
    } else if (const auto* clear = message.get<ClipboardMessage::Clear>()) {
        sequence = clear->sequence;
    } else {
        return false;
    }
    // The first message passes with any number. After 5, both 4 and 5 are refused, while 9 passes
    // because gaps are allowed.
    if (incomingSequence_ && *incomingSequence_ >= sequence) return false;
    incomingSequence_ = sequence;
    // A clear has no digest, so just one of the two records describes the last message.
    lastRemoteWasClear_ = !digest.has_value();
    lastRemoteDigest_ = std::move(digest);
    return true;
}

}  // namespace velto
