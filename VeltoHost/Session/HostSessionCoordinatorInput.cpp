// Remote input: the injector is built at streaming start and follows the desktop layout and
// the captured display; the "input" channel's messages go through the desktop input channel.
#include "VeltoHost/Session/HostSessionCoordinator.h"

namespace velto::host {

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::handleInputMessage(Bytes data) {
    co_await inputChannel_.handleInputMessage(std::move(data));
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::endWith(std::string reason) {
    HostSessionEvent event = HostSessionEvent::TransportError{std::move(reason)};
    co_await apply(std::move(event));
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::startInput(AuthorizationTier tier,
                                                                           std::shared_ptr<ScreenCaptureSession> capture) {
    auto bounds = co_await capture->captureBounds();
    injector_ = std::make_shared<InputInjector>(bounds, tier, eventPoster_);
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::setInputLayout(const DesktopLayout& layout) {
    if (injector_) injector_->desktopLayout = layout;
    co_return;
}

HostSessionCoordinator::Awaitable<void> HostSessionCoordinator::refreshInputBounds(
    std::shared_ptr<ScreenCaptureSession> capture) {
    if (!injector_) co_return;
    auto bounds = co_await capture->captureBounds();
    if (injector_) injector_->setDisplayBounds(bounds);
}

void HostSessionCoordinator::releaseHeldInput() {
    if (injector_) injector_->releaseAll();
}

void HostSessionCoordinator::stopInput() {
    releaseHeldInput();
    injector_.reset();
}

}  // namespace velto::host
