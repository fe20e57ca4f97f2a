/*
 * Records posted events in memory under one mutex, so posting, reading and changing the refusal
 * rule may happen on different threads.
 */
#include "VeltoHost/Input/RecordingEventPoster.h"

#include <utility>

namespace velto::host {

bool RecordingEventPoster::post(const SystemInputEvent& event) {
    std::lock_guard lock(mutex_);
    // The callback runs with the mutex held, so it must not call back into this poster.
    if (refuses_ && refuses_(event)) return false;
    recorded_.events.push_back(event);
    return true;
}

RecordingEventPoster::Recorded RecordingEventPoster::recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::vector<SystemInputEvent> RecordingEventPoster::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(recorded_.events, {});
}

void RecordingEventPoster::setRefusal(std::function<bool(const SystemInputEvent&)> refuses) {
    std::lock_guard lock(mutex_);
    refuses_ = std::move(refuses);
}

}  // namespace velto::host
