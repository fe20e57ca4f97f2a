#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Support/BoundedStream.h"

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Capture/CanvasGrabClock.h"
#include "VeltoHost/Capture/DesktopCanvasCompositor.h"
#include "VeltoHost/Capture/DesktopCaptureStream.h"
#include "VeltoHost/Capture/DesktopCaptureValidity.h"
#include "VeltoHost/Capture/DisplayCapturer.h"
#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Capture/TaskCompletion.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"
#include "VeltoHost/Readiness/SystemHostStateProbe.h"
#include "VeltoHost/System/HostSystemEvent.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"

namespace velto::host {

// The whole desktop, one to four displays, as one video: one stream per display keeps its
// newest frame, and the canvas composes them into one canvas frame for the peer on the ticks of
// one grab clock that every display grabs by (CanvasGrabClock): once per tick, as soon as the
// displays that grabbed on it have delivered, so that a change drawn across displays goes out
// in one canvas frame and no frame waits for a clock of the canvas's own. A display that has
// not changed holds nothing back; its newest frame is used. The main display's stream also
// records the system sound. The layout is fixed for the session's life: any display change, a
// stream that stops or a frame of another size makes the canvas invalid for good and gives up
// once with "desktop_changed".
//
// Calls run one at a time on its own strand; its tasks hold it weakly. Only the validity is
// touched from other threads (display-change notices, stream stops, input, the curtain).
class DesktopCanvasCaptureSession final : public ScreenCaptureSession,
                                          public std::enable_shared_from_this<DesktopCanvasCaptureSession> {
public:
    // Makes one display's stream; `onUnexpectedStop` may run on any thread.
    using StreamFactory = std::function<std::shared_ptr<DesktopCaptureStream>(
        std::uint32_t displayID, const DesktopCaptureConfiguration& configuration,
        std::function<void()> onUnexpectedStop)>;

    struct Dependencies {
        std::shared_ptr<DisplayReconfigurationRegistrar> registrar;
        StreamFactory streamFactory;
        SystemHostStateProbe probe;
        // The system-sound entry the main display's sound goes to; none: sound is dropped.
        transport::ScreenAudioSource* audioSource = nullptr;
        // The ticker's sleeps; none: the system's continuous clock.
        TaskSleeper* sleeper = nullptr;
        // The time the canvas and its grab clock go by, the clock of capture samples; none: the
        // steady clock.
        std::function<std::chrono::nanoseconds()> now;
        // Whether input may reach the screen; none: the probe's answer.
        std::function<bool()> screenAvailable;
    };

    static std::shared_ptr<DesktopCanvasCaptureSession> make(boost::asio::any_io_executor executor,
                                                             DesktopLayout layout,
                                                             ScreenVideoQualityPolicy qualityPolicy,
                                                             bool excludeHostApplication, Dependencies dependencies);
    // What a single-display session makes for a canvas client: the layout of the displays
    // under the policy (its errors are thrown), and a canvas over them.
    static std::shared_ptr<DesktopCanvasCaptureSession> make(boost::asio::any_io_executor executor, UUID sessionID,
                                                             const std::vector<CaptureDisplay>& displays,
                                                             ScreenVideoQualityPolicy qualityPolicy,
                                                             bool excludeHostApplication, Dependencies dependencies);
    // Streams that are DisplayCapturers of this platform, each with its own policy at native
    // resolution (the configuration decides a canvas stream's size and rate).
    static StreamFactory capturerFactory(boost::asio::any_io_executor executor, DisplayCapturer::Platform platform);

    ~DesktopCanvasCaptureSession() override;

    Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) override;
    Awaitable<void> stop() override;
    // The policy and the exclusion are fixed when the canvas is made: both do nothing.
    Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy) override { co_return; }
    Awaitable<void> setExcludesHostApplication(bool) override { co_return; }
    Awaitable<void> handleSystemEvent(HostSystemEvent) override { co_return; }
    // No canvas from a canvas.
    Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID) override { co_return nullptr; }
    Awaitable<std::optional<DesktopLayout>> desktopLayout() override { co_return layout_; }
    Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() override;
    bool isValid() const override;
    bool isScreenAvailable() const override;
    void invalidate(const std::function<void()>& step) override;
    bool performIfValid(const std::function<void()>& step) override;
    Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() override;
    Awaitable<CaptureSize> outputSize() override;
    Awaitable<DesktopRect> captureBounds() override { co_return layout_.desktopBounds; }
    Awaitable<std::optional<DesktopRect>> activeCaptureBounds() override { co_return layout_.desktopBounds; }
    Awaitable<HostReadinessSnapshot> displayReadiness() override;
    // A canvas never switches.
    Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t) override { co_return DisplaySwitchOutcome::notRunning(); }

    const DesktopLayout& layout() const { return layout_; }
    // The main display of the layout (the first marked main, else the first); none when empty.
    std::optional<std::uint32_t> mainDisplayID() const;
    // The flag and lock that the privacy curtain and input share with this canvas.
    const std::shared_ptr<DesktopCaptureValidity>& validity() const { return validity_; }
    // What each display's stream is asked for, in layout order.
    std::vector<DesktopCaptureConfiguration> streamConfigurations() const;

private:
    struct Task {
        std::shared_ptr<CancellableTask> task;
        std::shared_ptr<TaskCompletion> done;
        void cancelNow() const;
    };

    DesktopCanvasCaptureSession(boost::asio::any_io_executor executor, DesktopLayout layout,
                                ScreenVideoQualityPolicy qualityPolicy, bool excludeHostApplication,
                                Dependencies dependencies);

    template <class T, class Body>
    Awaitable<T> onStrand(Body body);
    Task spawnTask(std::function<Awaitable<void>()> body);

    Awaitable<void> startOnStrand(std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp);
    Awaitable<void> stopOnStrand();
    void makeStreams(const std::function<void()>& giveUp);
    void startTicker(std::shared_ptr<transport::ScreenVideoSource> videoSource);
    void acceptFrame(std::size_t index, const DesktopCaptureConfiguration& configuration,
                     const CaptureSample& sample, bool hostExcluded, const std::function<void()>& giveUp);
    // Composes and pushes a canvas frame when one is due; otherwise when to look again (none:
    // at the next frame).
    std::optional<std::chrono::nanoseconds> composeIfDue();
    std::chrono::nanoseconds now() const;

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const DesktopLayout layout_;
    const ScreenVideoQualityPolicy qualityPolicy_;
    const bool excludeHostApplication_;
    Dependencies dependencies_;

    std::set<std::uint32_t> exclusionFrames_;
    std::shared_ptr<DesktopCaptureValidity> validity_ = std::make_shared<DesktopCaptureValidity>();
    std::vector<std::shared_ptr<DesktopCaptureStream>> streams_;
    std::optional<std::int64_t> stoppedCaptureCount_;
    std::vector<Task> readers_;
    std::optional<Task> ticker_;
    std::shared_ptr<transport::ScreenVideoSource> videoSource_;
    // The displays grab by it; it paces the canvas frames too.
    const std::shared_ptr<CanvasGrabClock> grabClock_;
    // When the newest frame of each display (in layout order) was grabbed.
    std::vector<std::chrono::nanoseconds> deliveredAt_;
    // A display brought a frame that no canvas frame holds yet.
    bool fresh_ = false;
    // How long a canvas frame still waits for displays whose grab is on its way.
    std::optional<std::chrono::nanoseconds> gatherUntil_;
    // Wakes the ticker to wait for what composeIfDue asked.
    std::shared_ptr<BoundedStream<bool>> wakes_;
    BoundedStream<bool>::Continuation wakesIn_;
    std::unique_ptr<DesktopCanvasCompositor> compositor_;
    std::optional<Task> audio_;
    std::shared_ptr<ReconfigurationRelay> relay_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace velto::host
