/*
 * Connects the local clipboard to the peer exchange: it sends local changes, asks the peer for its
 * clipboard, answers such requests and writes what arrives. One ClipboardSyncState numbers pushed
 * messages and replies alike, so both pass the same staleness check. At most one own request is
 * pending, and a reply must match its identifier and time window. Authorization is checked here
 * before the clipboard is read or written, which is why the inner calls pass true.
 */
#include "VeltoCore/Clipboard/ExplicitClipboardAdapter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <unicode/utf8.h>

#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/Overloaded.h"

namespace velto {

namespace {

using Error = FileTransferError::Case;

// U8_NEXT moves `i` past one sequence and sets `c` negative when it is ill-formed. Empty data is
// well formed.
bool isWellFormedUTF8(ByteView data) {
    const auto length = static_cast<std::int32_t>(data.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(data.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

void requireTextIsUTF8(ClipboardType type, ByteView data) {
    if (type == ClipboardType::text && !isWellFormedUTF8(data)) throw FileTransferError(Error::invalidManifest);
}

// Stricter than ClipboardSyncState::fits, which accepts a limit of 0 and also limits above
// maxBytes.
void requireMaximumInRange(std::int64_t maximumBytes) {
    if (maximumBytes < 1 || maximumBytes > static_cast<std::int64_t>(ClipboardMessage::maxBytes))
        throw FileTransferError(Error::invalidManifest);
}

// NaN must be refused here, because every comparison with it is false and the deadline and
// interval tests would not work.
bool isUsableTime(double now) { return std::isfinite(now) && now >= 0; }

}  // namespace

// The backend must not be null, as reads and writes go through it without a test.
ExplicitClipboardAdapter::ExplicitClipboardAdapter(std::shared_ptr<ClipboardBackend> backend)
    : backend_(std::move(backend)) {}

// An empty clipboard becomes a clear message, while an unsupported kind throws. The result is
// empty only without `force`, when the clipboard still matches what the peer sent last.
std::optional<ClipboardMessage> ExplicitClipboardAdapter::snapshotMessage(std::int64_t maximumBytes, bool force) {
    auto snapshot = backend_->read();
    if (snapshot.get<ClipboardSnapshot::Empty>()) return state_.outgoingClear(true, force);
    const auto* content = snapshot.get<ClipboardSnapshot::Content>();
    if (!content) throw FileTransferError(Error::invalidManifest);
    requireTextIsUTF8(content->type, content->data);
    return state_.outgoing(content->type, content->data, true, maximumBytes, force);
}

std::optional<ClipboardMessage> ExplicitClipboardAdapter::outgoing(bool authorized, std::int64_t maximumBytes) {
    if (!authorized) throw FileTransferError(Error::unauthorized);
    requireMaximumInRange(maximumBytes);
    return snapshotMessage(maximumBytes, false);
}

ClipboardMessage ExplicitClipboardAdapter::request(bool authorized, double now) {
    if (!authorized) throw FileTransferError(Error::unauthorized);
    if (!isUsableTime(now)) throw FileTransferError(Error::invalidManifest);
    // A request whose deadline has come may be replaced. A late reply to the old one then fails on
    // its identifier.
    if (pendingRequest_ && pendingRequest_->deadline > now) throw FileTransferError(Error::backpressure);
    pendingRequest_ = PendingRequest{UUID::random(), now + requestDeadline};
    return ClipboardMessage::Request{pendingRequest_->id};
}

// Frees the way for a new request at once; a reply to the cancelled one is refused by
// checkResolves.
void ExplicitClipboardAdapter::cancelPendingRequest() { pendingRequest_.reset(); }

std::optional<ClipboardMessage> ExplicitClipboardAdapter::responseForRequest(const ClipboardMessage& message,
                                                                             bool authorized,
                                                                             std::int64_t maximumBytes, double now) {
    const auto* request = message.get<ClipboardMessage::Request>();
    if (!request) return std::nullopt;
    ClipboardMessage denied = ClipboardMessage::RequestDenied{request->requestID};
    if (!authorized) return denied;
    requireMaximumInRange(maximumBytes);
    if (!isUsableTime(now)) throw FileTransferError(Error::invalidManifest);
    // A repeated identifier is denied even after the interval has passed, until newer requests
    // push it out of the list.
    if (std::find(recentRequests_.begin(), recentRequests_.end(), request->requestID) != recentRequests_.end())
        return denied;
    // A request denied here is not recorded, so the same identifier may be tried again later and
    // does not extend the wait.
    if (lastRequestTime_ && now - *lastRequestTime_ < minimumRequestInterval) return denied;

    // Recorded before the clipboard is read, so a request whose read fails still counts against
    // the interval and cannot be repeated with the same identifier.
    recentRequests_.push_back(request->requestID);
    if (recentRequests_.size() > recentRequestLimit) recentRequests_.pop_front();
    lastRequestTime_ = now;

    // Answered even when the clipboard holds what the asking peer sent or cleared.
    std::optional<ClipboardMessage> snapshot;
    // Unsupported content, ill-formed text or content over the limit becomes a denial, so the
    // asking peer gets an answer and need not wait for its deadline.
    try {
        snapshot = snapshotMessage(maximumBytes, true);
    } catch (const std::exception&) {
        return denied;
    }
    if (!snapshot) return denied;
    // The reply keeps the sequence number just taken from the outgoing counter, since the receiver
    // compares it with the numbers of pushed messages.
    if (const auto* content = snapshot->get<ClipboardMessage::Content>())
        return ClipboardMessage::Response{request->requestID, content->type, content->data, content->sequence};
    if (const auto* clear = snapshot->get<ClipboardMessage::Clear>())
        return ClipboardMessage::ResponseClear{request->requestID, clear->sequence};
    return denied;
}

// Subtracting requestDeadline gives back the time of the request, so a clock that went back behind
// it is refused too. A mismatch throws but leaves the pending request in place, and the right
// reply can still arrive.
void ExplicitClipboardAdapter::checkResolves(const UUID& requestID, double now) const {
    bool resolves = std::isfinite(now) && pendingRequest_ && pendingRequest_->id == requestID &&
                    now >= pendingRequest_->deadline - requestDeadline && now <= pendingRequest_->deadline;
    if (!resolves) throw FileTransferError(Error::unauthorized);
}

bool ExplicitClipboardAdapter::apply(const ClipboardMessage& message, bool authorized, std::int64_t maximumBytes,
                                     double now) {
    if (!authorized) throw FileTransferError(Error::unauthorized);
    requireMaximumInRange(maximumBytes);

    // A reply settles the pending request only once nothing below fails, so that a message
    // whose write failed can be applied again.
    bool resolvesPending = false;
    // Replies are reduced to plain content or clear messages, so that pushed and requested data
    // share the path below. A denial settles the request with nothing to apply, and other kinds,
    // requests included, change nothing.
    std::optional<ClipboardMessage> incoming = std::visit(
        Overloaded{
            [&](const ClipboardMessage::Response& m) -> std::optional<ClipboardMessage> {
                checkResolves(m.requestID, now);
                resolvesPending = true;
                return ClipboardMessage::Content{m.type, m.data, m.sequence};
            },
            [&](const ClipboardMessage::ResponseClear& m) -> std::optional<ClipboardMessage> {
                checkResolves(m.requestID, now);
                resolvesPending = true;
                return ClipboardMessage::Clear{m.sequence};
            },
            [&](const ClipboardMessage::RequestDenied& m) -> std::optional<ClipboardMessage> {
                checkResolves(m.requestID, now);
                resolvesPending = true;
                return std::nullopt;
            },
            [](const ClipboardMessage::Content& m) -> std::optional<ClipboardMessage> { return m; },
            [](const ClipboardMessage::Clear& m) -> std::optional<ClipboardMessage> { return m; },
            [](const auto&) -> std::optional<ClipboardMessage> { return std::nullopt; },
        },
        message.value());

    auto settle = [&] {
        if (resolvesPending) pendingRequest_.reset();
    };
    if (!incoming) {
        settle();
        return false;
    }

    // The message is tried on a copy. If the text check or the write fails, state_ still has the
    // old sequence number, and the same message is not refused as stale next time.
    ClipboardSyncState next = state_;
    if (!next.receive(*incoming, true, maximumBytes)) {
        // A stale reply still answers the request, so it is settled although nothing is written.
        settle();
        return false;
    }
    // Stays empty for a clear, which is then written as an empty clipboard.
    ClipboardSnapshot snapshot = ClipboardSnapshot::Empty{};
    if (const auto* content = incoming->get<ClipboardMessage::Content>()) {
        requireTextIsUTF8(content->type, content->data);
        snapshot = ClipboardSnapshot::Content{content->type, content->data};
    }
    if (!backend_->write(snapshot)) throw FileTransferError(Error::ioFailure);
    // Committed only after the write, so the echo record describes content the clipboard has
    // really taken.
    state_ = std::move(next);
    settle();
    return true;
}

}  // namespace velto
