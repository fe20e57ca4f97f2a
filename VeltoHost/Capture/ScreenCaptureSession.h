#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"
#include "VeltoHost/Capture/CurtainCaptureExclusion.h"
#include "VeltoHost/Capture/DisplaySwitchOutcome.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"
#include "VeltoHost/System/HostSystemEvent.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"

namespace velto::host {

// The session engine's only view of screen capture: one display under restart supervision
// (`CaptureSupervisor`) or a desktop canvas. A streaming session owns one at a time.
//
// The awaitable members run one at a time on the implementation's own strand; a caller that
// awaits several in a row sees each one's effect in the next. The four plain members may be
// called from any thread and never wait for that strand.
class ScreenCaptureSession {
public:
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;
    // Called at most once, with the reason capture ended on its own.
    using GiveUpHandler = std::function<void(std::string reason)>;

    virtual ~ScreenCaptureSession() = default;

    virtual Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) = 0;
    // Told, from any thread, whenever what `displayReadiness()` answers may have changed by
    // capture's own doing (a restart attached a display, the displays changed). Set before
    // `start`; a capture that never changes by itself ignores it.
    virtual void setReadinessChangeHandler(std::function<void()> handler) { (void)handler; }
    // Ends capture for good; never throws; a second call does nothing more.
    virtual Awaitable<void> stop() = 0;
    // Throws SessionError "video_quality" when refused.
    virtual Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy policy) = 0;
    virtual Awaitable<void> setExcludesHostApplication(bool excludes) = 0;
    virtual Awaitable<void> handleSystemEvent(HostSystemEvent event) = 0;
    // A new, unstarted canvas session, or none when this session cannot make one.
    virtual Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID sessionID) = 0;
    virtual Awaitable<std::optional<DesktopLayout>> desktopLayout() = 0;
    virtual Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() = 0;

    virtual bool isValid() const = 0;
    // Not locked and the main display awake, read from the system each time.
    virtual bool isScreenAvailable() const = 0;
    virtual void invalidate(const std::function<void()>& step) = 0;
    // Whether the step ran.
    virtual bool performIfValid(const std::function<void()>& step) = 0;

    // Streams still open after the last stop; none while unknown.
    virtual Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() = 0;
    virtual Awaitable<CaptureSize> outputSize() = 0;
    virtual Awaitable<DesktopRect> captureBounds() = 0;
    virtual Awaitable<std::optional<DesktopRect>> activeCaptureBounds() = 0;
    virtual Awaitable<HostReadinessSnapshot> displayReadiness() = 0;
    virtual Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t to) = 0;
};

// What the host service hands every session: makes the capture of one streaming session.
using CaptureFactory = std::function<std::shared_ptr<ScreenCaptureSession>()>;

}  // namespace velto::host
