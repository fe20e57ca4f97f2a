#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "VeltoHost/Input/EventPoster.h"

namespace velto::host {

// Keeps the events it is given, in order, instead of posting them.
class RecordingEventPoster final : public EventPoster {
public:
    struct Recorded {
        std::vector<SystemInputEvent> events;
    };

    bool post(const SystemInputEvent& event) override;

    Recorded recorded() const;
    // Takes what was recorded so far and starts a new list.
    std::vector<SystemInputEvent> take();
    // Events for which this answers true are refused and not recorded (a system that fails).
    void setRefusal(std::function<bool(const SystemInputEvent&)> refuses);

private:
    mutable std::mutex mutex_;
    Recorded recorded_;
    std::function<bool(const SystemInputEvent&)> refuses_;
};

}  // namespace velto::host
