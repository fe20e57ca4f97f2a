#pragma once

#include <vector>

#include "VeltoCore/Session/HostSessionAction.h"
#include "VeltoCore/Session/HostSessionEvent.h"
#include "VeltoCore/Session/HostSessionState.h"

namespace velto {

// Decides every step of a host session's handshake, from hello to streaming or failure.
// A plain value without clock or thread; the owner carries out the returned actions in order
// before it feeds the next event.
class HostSessionMachine {
public:
    HostSessionMachine() = default;

    const HostSessionState& state() const { return state_; }

    // Events the current state has no use for change nothing and return no actions.
    std::vector<HostSessionAction> handle(const HostSessionEvent& event);

private:
    HostSessionState state_ = HostSessionState::Idle{};
};

}  // namespace velto
