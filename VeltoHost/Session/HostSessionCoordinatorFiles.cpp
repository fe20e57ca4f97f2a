// The "files" channel. File sharing is not built yet: nothing is ever shared, so messages are
// dropped and there is nothing to reset.
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleFilesMessage(Bytes) { co_return; }

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::resetFileSession(bool) { co_return; }

bool HostSessionCoordinator::filesAvailable() const {
    auto connected = machine_.state().get<HostSessionState::Connected>();
    return connected && connected->tier == AuthorizationTier::full && !finished_ && !inbox_->isEmergencyStopped() &&
           sessionCapabilities_.fileTransfer;
}

}  // namespace velto::host
