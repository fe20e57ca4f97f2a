#pragma once

#include <cstdint>
#include <vector>

#include "VeltoCore/Session/ClientSessionAction.h"
#include "VeltoCore/Session/ClientSessionEvent.h"
#include "VeltoCore/Session/ClientSessionState.h"

namespace velto {

// The client's side of the handshake the host machine decides: a plain value the client
// session engine feeds, carrying out the returned actions in order.
class ClientSessionMachine {
public:
    ClientSessionMachine() = default;

    const ClientSessionState& state() const { return state_; }
    // Every wrong code typed in this session; the third ends it.
    std::int64_t wrongCodeCount() const { return wrongCodeCount_; }

    std::vector<ClientSessionAction> handle(const ClientSessionEvent& event);

private:
    ClientSessionState state_ = ClientSessionState::Idle{};
    std::int64_t wrongCodeCount_ = 0;
};

}  // namespace velto
