// The "clipboard" channel: the host user's push, the client's requests and the content it
// pushes, under the session's consent.
#include "VeltoHost/Session/HostSessionCoordinator.h"

#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

SessionClipboardExchange HostSessionCoordinator::makeClipboardExchange(std::shared_ptr<ClipboardBackend> backend) {
    // Without the desktop's clipboard a session has none to share; its adapter reads nothing.
    bool hasClipboard = backend != nullptr;
    if (!backend) backend = std::make_shared<InMemoryClipboardBackend>();
    SessionClipboardExchange::AdapterFactory makeAdapter = [backend] {
        return std::make_shared<HostClipboardAdapter>(backend);
    };
    auto inbox = inbox_;
    auto peer = peer_;
    SessionClipboardExchange::Session session{
        .clipboardAvailable = [this, hasClipboard] { return hasClipboard && clipboardAvailable(); },
        .emergencyStopped = [inbox] { return inbox->isEmergencyStopped(); },
        .maxClipboardBytes = [this] { return sessionCapabilities_.maxClipboardBytes; },
        .send = [peer](Bytes message) { return peer->send(std::move(message), "clipboard"); },
    };
    return SessionClipboardExchange(mainExecutor_, clipboardConsent_, std::move(session), std::move(makeAdapter));
}

bool HostSessionCoordinator::clipboardAvailable() const {
    auto connected = machine_.state().get<HostSessionState::Connected>();
    return connected && (connected->tier == AuthorizationTier::full || connected->tier == AuthorizationTier::desktopOnly) &&
           !finished_ && !inbox_->isEmergencyStopped() && sessionCapabilities_.clipboard;
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::sendClipboard() {
    return callOn(strand_, [self = shared_from_this()]() -> Awaitable<void> {
        try {
            co_await self->clipboard_.sendClipboard();
        } catch (const std::exception&) {
            // A push that cannot be made is dropped, like the exchange's own failures.
        }
    });
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleClipboardMessage(Bytes data) {
    co_await clipboard_.handleClipboardMessage(std::move(data));
}

void HostSessionCoordinator::clearClipboardConsent() { clipboardConsent_->setEnabled(false); }

}  // namespace velto::host
