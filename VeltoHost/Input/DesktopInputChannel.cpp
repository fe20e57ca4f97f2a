#include "VeltoHost/Input/DesktopInputChannel.h"

#include <exception>
#include <utility>

#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"

namespace velto::host {

void DesktopInputChannel::releaseHeld() {
    if (injector) injector->releaseAll();
}

boost::asio::awaitable<void> DesktopInputChannel::handleInputMessage(Bytes message) {
    if (desktopCanvasVersion != 1) {
        std::optional<InputEvent> event;
        try {
            event = InputEvent::decode(message);
        } catch (const std::exception&) {
            // What is held goes up with the teardown.
        }
        if (!event) {
            co_await end("protocol");
            co_return;
        }
        co_await deliverInput(std::move(*event));
        co_return;
    }

    std::optional<DesktopInput> input;
    try {
        input = DesktopInput::decode(message);
    } catch (const std::exception&) {
    }
    if (!input || input->sessionID != sessionID) {
        releaseHeld();
        co_await end("desktop_input");
        co_return;
    }
    // Input that raced the layout hand-shake.
    if (!desktopInputReady) co_return;
    co_await deliverInput(std::move(input->event));
}

boost::asio::awaitable<void> DesktopInputChannel::deliverInput(InputEvent event) {
    if (!isConnected() || !injector || !capture) co_return;
    // Kept alive through the wait, even if the session lets go of it meanwhile.
    std::shared_ptr<ScreenCaptureSession> session = capture;
    if (!session->isValid()) {
        desktopInputReady = false;
        releaseHeld();
        co_await end("desktop_changed");
        co_return;
    }
    if (desktopLayout && !desktopInputReady) co_return;

    std::optional<DesktopRect> bounds = co_await session->activeCaptureBounds();
    // Screen locked or asleep, in either order of asking, counts as not available.
    if (!bounds || isEmergencyStopped() || finished || !session->isValid() || !isConnected() || !injector) {
        releaseHeld();
        co_return;
    }
    if (!session->isScreenAvailable()) {
        releaseHeld();
        if (heldBack) co_await heldBack();
        co_return;
    }
    injector->setDisplayBounds(*bounds);

    bool ran = session->performIfValid([&] {
        if (injector) injector->inject(event);
    });
    if (!ran) {
        releaseHeld();
        desktopInputReady = false;
    }
}

}  // namespace velto::host
