#pragma once

#include <functional>
#include <memory>

#include "VeltoHost/System/HostSystemEvent.h"

namespace velto::host {

// Handed with each event. The system waits for sleep until every copy of it is gone (or
// `done()` was called on each), so a handler keeps it until the sessions have reacted. It
// holds nothing for other events.
class SystemEventCompletion {
public:
    SystemEventCompletion() = default;
    explicit SystemEventCompletion(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
    void done() { hold_.reset(); }

private:
    std::shared_ptr<void> hold_;
};

// Delivers the host's system events to one handler.
class HostSystemEventSource {
public:
    // Called on any thread, one call per event.
    using Handler = std::function<void(HostSystemEvent, SystemEventCompletion)>;

    virtual ~HostSystemEventSource() = default;
    // Replaces any earlier observation.
    virtual void start(Handler handler) = 0;
    // Stops delivering; stopping twice, or before starting, does nothing.
    virtual void stop() = 0;
};

// Test double: delivers the events a test emits while started.
class ManualSystemEventSource final : public HostSystemEventSource {
public:
    void start(Handler handler) override { handler_ = std::move(handler); }
    void stop() override { handler_ = nullptr; }
    bool isStarted() const { return static_cast<bool>(handler_); }
    void emit(HostSystemEvent event, SystemEventCompletion completion = {}) {
        if (handler_) handler_(event, std::move(completion));
    }

private:
    Handler handler_;
};

}  // namespace velto::host
