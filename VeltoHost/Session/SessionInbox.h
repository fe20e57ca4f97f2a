#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoHost/Session/SessionInput.h"

namespace velto::host {

// A session's one ordered queue: every producer (readers, timers, capture, the user
// interface) posts here from any thread, and the coordinator alone takes inputs out. Each
// source may have only so many inputs waiting; a source that floods it ends the stream.
class SessionInbox {
public:
    enum class Source { signaling, peer, local };
    static constexpr std::array<Source, 3> allSources{Source::signaling, Source::peer, Source::local};
    // signaling 64, peer 1024, local 8.
    static std::size_t pendingLimit(Source source);

    using Stream = BoundedStream<SessionInput>;

    SessionInbox();
    SessionInbox(const SessionInbox&) = delete;
    SessionInbox& operator=(const SessionInbox&) = delete;

    // The consumer's end; unbounded, the pending limits bound it.
    Stream& stream() { return stream_; }

    static Source source(const SessionInput& input);

    // Accepts the input unless the inbox overflowed or was emergency-stopped; overflows
    // (and finishes the stream) when the input's source already has its limit waiting.
    void post(SessionInput input);
    // For every input the consumer takes: one fewer waiting for its source, never below 0.
    void markTaken(const SessionInput& input);
    // Marks the inbox emergency-stopped and queues one uncounted emergencyStop; once only.
    void requestEmergencyStop();
    // Ends the stream; nothing posted afterwards is delivered. Flags are left as they are.
    void finish();

    bool isOverflowed() const;
    bool isEmergencyStopped() const;
    std::size_t pending(Source source) const;

private:
    explicit SessionInbox(std::pair<Stream, Stream::Continuation> made);

    Stream stream_;
    Stream::Continuation continuation_;
    mutable std::mutex lock_;
    std::array<std::size_t, 3> pending_{};
    bool overflowed_ = false;
    bool emergencyStopped_ = false;
};

}  // namespace velto::host
