/*
 * Filters what a sound stream reports by its revision: buffers are stamped and passed on, and a
 * failure withdraws the revision before it is reported. The callbacks run after the gate's lock is
 * released, so they may use the gate.
 */
#include "VeltoHost/Capture/DisplayAudioStream.h"

namespace velto::host {

void DisplayAudioOutput::receive(std::shared_ptr<CapturedAudioBuffer> buffer) const {
    bool current = gate_->update([&](DisplayAudioGate::Fields& f) {
        return f.accepted && *f.accepted == revision_ && f.revision == revision_;
    });
    if (!current || !buffer) return;
    gate_->stamp(*buffer, revision_);
    if (deliver_) deliver_(std::move(buffer));
}

void DisplayAudioOutput::streamFailed(std::exception_ptr error) const {
    bool current = gate_->update([&](DisplayAudioGate::Fields& f) {
        if (!f.accepted || *f.accepted != revision_ || f.revision != revision_) return false;
        f.revision += 1;
        f.accepted.reset();
        return true;
    });
    if (current && failed_) failed_(error);
}

}  // namespace velto::host
