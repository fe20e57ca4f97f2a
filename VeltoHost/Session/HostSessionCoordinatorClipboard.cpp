// The "clipboard" channel. Clipboard exchange is not built yet: its messages are dropped and
// the session never holds a consent.
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleClipboardMessage(Bytes) { co_return; }

void HostSessionCoordinator::clearClipboardConsent() {}

}  // namespace velto::host
