#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "VeltoHost/Capture/CapturedAudioBuffer.h"

namespace velto::host {

// Numbers the successive audio streams of one capture and decides which buffers are still
// current: only buffers stamped by this gate with the accepted, current revision pass.
class DisplayAudioGate {
public:
    DisplayAudioGate();
    DisplayAudioGate(const DisplayAudioGate&) = delete;
    DisplayAudioGate& operator=(const DisplayAudioGate&) = delete;

    const std::string& identity() const { return identity_; }

    void stamp(CapturedAudioBuffer& buffer, std::int64_t revision) const;
    bool accepts(const CapturedAudioBuffer& buffer) const;

    // The fields the audio lifecycle keeps, each read and written under the gate's lock.
    struct Fields {
        std::int64_t revision = 0;
        std::optional<std::int64_t> accepted;
        std::optional<std::int64_t> count = 0;
        bool stopFailed = false;
    };
    Fields fields() const;
    // Runs `change` on the fields under the lock; never call back into the gate from it.
    template <class Change>
    auto update(Change&& change) {
        std::lock_guard guard(lock_);
        return change(fields_);
    }
    // revision + 1 and nothing accepted; answers the new revision.
    std::int64_t raiseRevision();

private:
    std::string stampText(std::int64_t revision) const;

    const std::string identity_;
    mutable std::mutex lock_;
    Fields fields_;
};

}  // namespace velto::host
