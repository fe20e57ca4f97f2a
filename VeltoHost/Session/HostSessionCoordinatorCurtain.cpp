// The privacy curtain. No curtain can be raised yet: a request to raise it is refused, one to
// lower it answered "off", and there is never a curtain to stop.
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handlePrivacyCurtainRequest(bool enabled) {
    try {
        co_await sendControl(
            ControlMessage::PrivacyCurtainState{enabled ? PrivacyCurtainState::refused : PrivacyCurtainState::off});
    } catch (const SessionError& error) {
        log_.notice(std::string("curtain state not sent: ") + error.what());
    }
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::stopCurtain() { co_return; }

void HostSessionCoordinator::noteClientActivity() {}

}  // namespace velto::host
