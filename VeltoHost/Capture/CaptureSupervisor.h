#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Capture/CaptureRestartMachine.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Capture/CaptureAudioSource.h"
#include "VeltoHost/Capture/CaptureVideoSource.h"
#include "VeltoHost/Capture/DisplayCapturer.h"
#include "VeltoHost/Capture/DisplayReconfigurationRegistrar.h"
#include "VeltoHost/Capture/ScreenCaptureSession.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"
#include "VeltoHost/Readiness/SystemHostStateProbe.h"

namespace velto::host {

// Single-display capture under restart supervision: captures the main display (or the one the
// client selects), restarts after stream stops and display changes as its restart machine
// decides, and calls the session's give-up handler once when capture cannot be kept alive.
// Every call runs on its own strand; its background tasks hold it weakly.
class CaptureSupervisor final : public ScreenCaptureSession, public std::enable_shared_from_this<CaptureSupervisor> {
public:
    // The capturable displays; none when the list cannot be read (the desktop does not answer).
    using DisplayProvider = std::function<Awaitable<std::optional<std::vector<CaptureDisplay>>>()>;
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds stablePeriod{10};

    struct Dependencies {
        std::shared_ptr<DisplayReconfigurationRegistrar> registrar;
        DisplayProvider displayProvider;
        SystemHostStateProbe probe;
        DisplayCapturer::Platform platform;
        // The requery and stable-period sleeps; none: the system's continuous clock.
        TaskSleeper* sleeper = nullptr;
        // What the requery waits are measured against; none: the steady clock. Tests that drive
        // the sleeper by hand pass its time.
        std::function<Clock::time_point()> clock;
        // The system-sound source that capture feeds; none: no sound.
        transport::ScreenAudioSource* audioSource = nullptr;
    };

    static std::shared_ptr<CaptureSupervisor> make(boost::asio::any_io_executor executor, Dependencies dependencies);
    // The default display provider: the backend's display list, read off the caller's strand.
    static DisplayProvider shareableDisplays(std::shared_ptr<ScreenCaptureBackend> screen);

    ~CaptureSupervisor() override;

    Awaitable<void> start(std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) override;
    // Told after every capturer attached (a start, a restart, a switch) and every display change.
    void setReadinessChangeHandler(std::function<void()> handler) override { onReadinessChange_ = std::move(handler); }
    Awaitable<void> stop() override;
    Awaitable<void> setQualityPolicy(ScreenVideoQualityPolicy policy) override;
    Awaitable<void> setExcludesHostApplication(bool excludes) override;
    Awaitable<void> handleSystemEvent(HostSystemEvent event) override;
    Awaitable<std::shared_ptr<ScreenCaptureSession>> makeDesktopCanvasSession(UUID sessionID) override;
    Awaitable<std::optional<DesktopLayout>> desktopLayout() override;
    Awaitable<std::optional<CurtainCaptureExclusion>> curtainCaptureExclusion() override;
    bool isValid() const override { return true; }
    bool isScreenAvailable() const override;
    void invalidate(const std::function<void()>& step) override { step(); }
    bool performIfValid(const std::function<void()>& step) override {
        step();
        return true;
    }
    Awaitable<std::optional<std::int64_t>> stoppedCaptureCount() override;
    Awaitable<CaptureSize> outputSize() override;
    Awaitable<DesktopRect> captureBounds() override;
    Awaitable<std::optional<DesktopRect>> activeCaptureBounds() override;
    Awaitable<HostReadinessSnapshot> displayReadiness() override;
    Awaitable<DisplaySwitchOutcome> switchDisplay(std::uint32_t to) override;

    // For tests and the menu: the restart machine as it stands, and the generation.
    Awaitable<CaptureRestartMachine> restartMachine();
    Awaitable<std::uint64_t> displayGeneration();

private:
    struct Task {
        std::shared_ptr<CancellableTask> task;
        std::shared_ptr<TaskCompletion> done;
        void cancelNow() const {
            if (task) task->cancel();
        }
    };
    struct Replacement {
        enum class Kind { started, failed, abandoned };
        Kind kind;
        std::optional<CaptureDisplay> display;
        std::int64_t code = 0;
    };

    CaptureSupervisor(boost::asio::any_io_executor executor, Dependencies dependencies);

    // Runs `body` on the strand with this supervisor held for its whole run.
    template <class T, class Body>
    Awaitable<T> onStrand(Body body) {
        return callOn(
            strand_, [self = shared_from_this(), body = std::move(body)]() mutable { return body(*self); });
    }
    Task spawnTask(std::function<Awaitable<void>()> body);
    std::shared_ptr<DisplayCapturer> makeCapturer(std::uint32_t displayID);

    void perform(const std::vector<CaptureRestartAction>& actions);
    void feed(const CaptureRestartEvent& event);
    // Lists the displays and keeps the list for the readings made while nothing is captured.
    Awaitable<std::optional<std::vector<CaptureDisplay>>> listDisplays();
    // The list last read (empty when the desktop never answered), or a fresh one when none was
    // asked for yet.
    Awaitable<std::vector<CaptureDisplay>> knownDisplays();
    Awaitable<void> restartOn(std::uint32_t displayID);
    Awaitable<Replacement> replaceCapturer(std::uint32_t displayID);
    void attach(const std::shared_ptr<DisplayCapturer>& capturer);
    void handleStreamStopped(const std::shared_ptr<DisplayCapturer>& capturer, std::int64_t code);
    void markStable(const std::shared_ptr<DisplayCapturer>& capturer);
    void registerReconfiguration();
    void handleDisplayReconfiguration();
    void unregisterReconfiguration(std::shared_ptr<ReconfigurationRelay> relay);
    void checkPendingReconfiguration();
    Awaitable<void> cancelPendingAction();
    static std::int64_t stopCode(std::exception_ptr error);

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<DisplayReconfigurationRegistrar> registrar_;
    DisplayProvider displayProvider_;
    SystemHostStateProbe probe_;
    DisplayCapturer::Platform platform_;
    TaskSleeper* sleeper_;
    std::function<Clock::time_point()> clock_;
    transport::ScreenAudioSource* sharedAudioSource_;

    CaptureRestartMachine machine_;
    std::shared_ptr<DisplayCapturer> capturer_;
    std::optional<std::int64_t> stoppedCaptureCount_ = 0;
    std::unique_ptr<CaptureVideoSource> videoSource_;
    std::unique_ptr<CaptureAudioSource> audioSource_;
    GiveUpHandler onGiveUp_;
    std::function<void()> onReadinessChange_;
    ScreenVideoQualityPolicy qualityPolicy_{ScreenCaptureResolutionLimit::native(), 60,
                                            ScreenDegradationPreference::balanced};
    bool excludeHostApplication_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::optional<Task> pendingAction_;
    std::optional<Task> stopWatcher_;
    std::optional<Task> stableTimer_;
    std::shared_ptr<ReconfigurationRelay> reconfiguration_;
    std::uint64_t displayGeneration_ = 0;
    // A display change seen while a restart ran; checked once the restart succeeded.
    bool reconfigurationPending_ = false;
    // When the newest look at the displays of the current recovery was due. The back-off runs
    // from there, not from the answer: a desktop slow to answer eats into the wait instead of
    // adding to it, so its silence never stretches a recovery past the back-off's own length.
    std::optional<Clock::time_point> lookDue_;
    // The display list last read, and whether one was asked for yet (it may not have answered).
    std::optional<std::vector<CaptureDisplay>> lastDisplays_;
    bool displaysAsked_ = false;
};

}  // namespace velto::host
