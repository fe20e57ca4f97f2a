// Giving back everything a session took from the host, in a fixed order, however it ended.
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

namespace asio = boost::asio;

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::teardown() {
    co_await stopCurtain(CurtainStopReason::sessionEnded);
    if (readinessSettle_) {
        readinessSettle_->cancel();
        readinessSettle_.reset();
    }
    if (readinessRecheck_) {
        readinessRecheck_->cancel();
        readinessRecheck_.reset();
    }
    clearClipboardConsent();
    clipboard_.releaseAdapter();
    // Partial uploads stay resumable unless the host user stopped the session or the cloud
    // took the session's authorization away.
    co_await resetFileSession(!(channel_->authorizationWasRevoked() || inbox_->isEmergencyStopped()));
    desktopInputReady_ = false;
    desktopLayout_.reset();
    stopInput();
    if (approvalTimer_) {
        approvalTimer_->cancel();
        approvalTimer_.reset();
    }
    if (monitor_) {
        co_await monitor_->stop();
        monitor_.reset();
    }
    if (capture_) {
        auto capture = std::move(capture_);
        co_await capture->stop();
        stoppedCaptureCount_ = co_await capture->stoppedCaptureCount();
    }
    if (sleepToken_) {
        sleepGuard_->release(*sleepToken_);
        sleepToken_.reset();
    }
    auto diagnostics = diagnostics_;
    auto prompt = prompt_;
    auto id = sessionID_;
    std::function<void()> step = [diagnostics, prompt, id] {
        diagnostics->removeSession(id);
        prompt->setProofReceived(false);
        prompt->setCode(std::nullopt);
    };
    co_await onMainThread(std::move(step));
    pairingSlots_->release(sessionID_);
    try {
        co_await peer_->close();
    } catch (const std::exception&) {
        // Closing an already closed peer.
    }
    co_await channel_->close();
    for (auto& reader : readers_) reader->cancel();
    readers_.clear();
    controllingSlot_->release(sessionID_);
    inbox_->finish();
    supportDiagnostics_.record(SupportEvent::connectionEnded());
}

}  // namespace velto::host
