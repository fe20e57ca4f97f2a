/*
 * Merges inputs from many threads into one ordered stream while counting, per source, how many
 * still wait. post() raises a source's count and markTaken() lowers it, so the consumer has to
 * report each input it takes or the source runs into its limit. Overflow and emergency stop are
 * one-way flags under the same lock, and either one makes post() drop what follows.
 */
#include "VeltoHost/Session/SessionInbox.h"

#include <limits>

namespace velto::host {

namespace {

// Indexed by Source, as pending_ is, so the order must match the enum.
constexpr std::array<std::size_t, 3> limits{64, 1024, 8};

std::pair<SessionInbox::Stream, SessionInbox::Stream::Continuation> makeStream() {
    return SessionInbox::Stream::make(StreamBuffering::keepOldest(std::numeric_limits<std::size_t>::max()));
}

}  // namespace

std::size_t SessionInbox::pendingLimit(Source source) { return limits[static_cast<std::size_t>(source)]; }

SessionInbox::SessionInbox() : SessionInbox(makeStream()) {}

SessionInbox::SessionInbox(std::pair<Stream, Stream::Continuation> made)
    : stream_(std::move(made.first)), continuation_(std::move(made.second)) {}

SessionInbox::Source SessionInbox::source(const SessionInput& input) {
    // A case not named here counts as local, with room for only 8.
    if (input.get<SessionInput::Signaling>() || input.get<SessionInput::SignalingEnded>()) return Source::signaling;
    if (input.get<SessionInput::Peer>() || input.get<SessionInput::PeerEnded>()) return Source::peer;
    return Source::local;
}

void SessionInbox::post(SessionInput input) {
    std::lock_guard guard(lock_);
    if (overflowed_ || emergencyStopped_) return;
    auto& count = pending_[static_cast<std::size_t>(source(input))];
    // With 8 local inputs waiting, the ninth gives 9 > 8: it is dropped and the stream ends for
    // all sources.
    if (count + 1 > pendingLimit(source(input))) {
        overflowed_ = true;
        continuation_.finish();
        return;
    }
    ++count;
    // Yielded under the lock, so the stream's order is the order of acceptance.
    continuation_.yield(std::move(input));
}

void SessionInbox::markTaken(const SessionInput& input) {
    std::lock_guard guard(lock_);
    auto& count = pending_[static_cast<std::size_t>(source(input))];
    // An emergency stop was never counted but is local here, so the count can already be 0; the
    // test keeps it from wrapping.
    if (count > 0) --count;
}

void SessionInbox::requestEmergencyStop() {
    std::lock_guard guard(lock_);
    if (emergencyStopped_) return;
    emergencyStopped_ = true;
    continuation_.yield(SessionInput(SessionInput::EmergencyStop{}));
}

void SessionInbox::finish() { continuation_.finish(); }

bool SessionInbox::isOverflowed() const {
    std::lock_guard guard(lock_);
    return overflowed_;
}

bool SessionInbox::isEmergencyStopped() const {
    std::lock_guard guard(lock_);
    return emergencyStopped_;
}

std::size_t SessionInbox::pending(Source source) const {
    std::lock_guard guard(lock_);
    return pending_[static_cast<std::size_t>(source)];
}

}  // namespace velto::host
