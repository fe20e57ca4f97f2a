#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Protocol/InputEvent.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Input/InputInjector.h"

namespace velto::host {

class ScreenCaptureSession;

// The session coordinator's handling of the "input" channel: decides whether each message is
// well formed and belongs to the session, whether input may be injected at this moment, and
// then injects it while the capture is known to be valid. Malformed or foreign input ends the
// session; input at a bad moment is dropped and whatever is held goes up.
//
// The coordinator keeps one as a member, bound to its own fields, and calls it on its executor.
// The fields are read afresh after every wait, since other calls may run on the executor then.
struct DesktopInputChannel {
    const UUID& sessionID;
    const std::optional<std::int64_t>& desktopCanvasVersion;
    std::shared_ptr<InputInjector>& injector;  // absent before streaming starts
    const std::shared_ptr<ScreenCaptureSession>& capture;
    const std::optional<DesktopLayout>& desktopLayout;
    bool& desktopInputReady;
    const bool& finished;
    // The session machine is in its connected state.
    std::function<bool()> isConnected;
    // The session's inbox was emergency-stopped.
    std::function<bool()> isEmergencyStopped;
    // Ends the session with this reason through the session machine.
    std::function<boost::asio::awaitable<void>(std::string reason)> end;
    // Input was dropped because the screen is locked, asleep or of unknown lock state.
    std::function<boost::asio::awaitable<void>()> heldBack;

    boost::asio::awaitable<void> handleInputMessage(Bytes message);
    boost::asio::awaitable<void> deliverInput(InputEvent event);

private:
    void releaseHeld();
};

}  // namespace velto::host
