/*
 * Identifies sound buffers by a text made of this gate's random identity and a stream revision.
 * stamp() writes that text into a buffer, and accepts() rebuilds it from the revision in force and
 * compares, so a buffer from another gate or an earlier revision fails.
 */
#include "VeltoHost/Capture/DisplayAudioGate.h"

#include "VeltoCore/Support/UUID.h"

namespace velto::host {

DisplayAudioGate::DisplayAudioGate() : identity_(UUID::random().uuidString()) {}

std::string DisplayAudioGate::stampText(std::int64_t revision) const {
    return identity_ + ":" + std::to_string(revision);
}

void DisplayAudioGate::stamp(CapturedAudioBuffer& buffer, std::int64_t revision) const {
    buffer.generation = stampText(revision);
}

bool DisplayAudioGate::accepts(const CapturedAudioBuffer& buffer) const {
    if (!buffer.generation) return false;
    std::int64_t revision = 0;
    {
        std::lock_guard guard(lock_);
        // After raiseRevision() nothing is accepted, so even buffers stamped with the newest
        // number are refused until that revision is accepted.
        if (!fields_.accepted || *fields_.accepted != fields_.revision) return false;
        revision = fields_.revision;
    }
    return *buffer.generation == stampText(revision);
}

DisplayAudioGate::Fields DisplayAudioGate::fields() const {
    std::lock_guard guard(lock_);
    return fields_;
}

std::int64_t DisplayAudioGate::raiseRevision() {
    std::lock_guard guard(lock_);
    fields_.revision += 1;
    fields_.accepted.reset();
    return fields_.revision;
}

}  // namespace velto::host
