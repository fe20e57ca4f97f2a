#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"
#include "VeltoHost/Capture/DesktopCaptureStream.h"
#include "VeltoHost/Capture/DisplayAudioCapture.h"
#include "VeltoHost/Capture/ScreenCaptureBackend.h"
#include "VeltoHost/Capture/TaskCompletion.h"

namespace velto::host {

// The capturer's one error: the display is not (or no longer) capturable.
class DisplayCapturerError : public std::runtime_error {
public:
    enum class Case { displayNotFound };
    static DisplayCapturerError displayNotFound(std::uint32_t displayID);
    Case kind() const { return Case::displayNotFound; }
    std::uint32_t displayID() const { return displayID_; }

private:
    DisplayCapturerError(std::uint32_t displayID, const std::string& what)
        : std::runtime_error(what), displayID_(displayID) {}
    std::uint32_t displayID_;
};

// The frame size for a display under a quality policy: native, or scaled down to the
// policy's pixel and side limits with both sides even and the aspect kept within rounding.
// Throws SessionError "video_quality" when no size fits or the policy is unusable.
CaptureSize fittedOutputSize(std::int64_t width, std::int64_t height, const ScreenVideoQualityPolicy& policy);

// Captures one display for one run (start, then stop; a restart uses a new capturer): its
// picture stream and, when asked, the system sound, handed to consumers as streams. Reports
// an unexpected end once, on `stopped` and through `onUnexpectedStop`. A member of a desktop
// canvas captures at the canvas's size and rate, keeps only its newest frame and records sound
// only when asked.
class DisplayCapturer : public DesktopCaptureStream, public std::enable_shared_from_this<DisplayCapturer> {
public:
    using Frames = BoundedStream<CaptureSample>;
    using Audio = BoundedStream<std::shared_ptr<CapturedAudioBuffer>>;
    using Stopped = BoundedStream<std::int64_t>;

    struct Platform {
        std::shared_ptr<ScreenCaptureBackend> screen;
        // None: no sound is captured.
        std::shared_ptr<DisplayAudioBackend> audio;
    };

    static std::shared_ptr<DisplayCapturer> make(boost::asio::any_io_executor executor, std::uint32_t displayID,
                                                 ScreenVideoQualityPolicy qualityPolicy, Platform platform,
                                                 std::function<void()> onUnexpectedStop = {});
    static std::shared_ptr<DisplayCapturer> makeCanvasMember(boost::asio::any_io_executor executor,
                                                             std::uint32_t displayID,
                                                             ScreenVideoQualityPolicy qualityPolicy, Platform platform,
                                                             DesktopCaptureConfiguration canvasConfiguration,
                                                             std::function<void()> onUnexpectedStop);
    ~DisplayCapturer() override;

    boost::asio::awaitable<void> start() override;
    // Ends capture for good; every call awaits the same stop.
    boost::asio::awaitable<void> stop() override;

    Frames& frames() override { return frames_; }
    Audio& audio() override { return audio_; }
    Stopped& stopped() { return stopped_; }
    std::uint32_t displayID() const { return displayID_; }

    // Streams still open: none while starting, while stopping or after a failed stop.
    std::optional<std::int64_t> openStreamCount() const override;
    bool acceptsAudio(const CapturedAudioBuffer& buffer) const override;
    bool isHostApplicationExcluded() const override;
    CaptureSize outputSize() const;
    DesktopRect displayBounds() const;
    std::optional<CaptureDisplay> captured() const;

private:
    struct State {
        std::shared_ptr<ScreenStream> stream;
        std::shared_ptr<DisplayAudioCapture> audioCapture;
        bool starting = false;
        bool stopped = false;
        bool sentFirstFrame = false;
        bool stopReported = false;
        bool stopPending = false;
        bool stopFailed = false;
        std::shared_ptr<TaskCompletion> stopTask;
        DesktopRect displayBounds;
        std::optional<CaptureDisplay> captured;
        CaptureSize outputSize;
        std::uint64_t lastTimingSampleUptime = 0;
        bool hostApplicationExcluded = false;
    };

    DisplayCapturer(boost::asio::any_io_executor executor, std::uint32_t displayID, ScreenVideoQualityPolicy policy,
                    Platform platform, std::optional<DesktopCaptureConfiguration> canvasConfiguration,
                    std::function<void()> onUnexpectedStop);

    boost::asio::awaitable<void> startOnStrand();
    boost::asio::awaitable<void> stopOnStrand();
    boost::asio::awaitable<void> runStopTask(std::shared_ptr<ScreenStream> stream,
                                             std::shared_ptr<DisplayAudioCapture> audioCapture);
    void handleSample(const ScreenStream* source, CaptureSample sample);
    void handleStreamStop(std::int64_t code);
    void recordDeliveryTiming(const CaptureSample& sample);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::uint32_t displayID_;
    const ScreenVideoQualityPolicy qualityPolicy_;
    const Platform platform_;
    const std::optional<DesktopCaptureConfiguration> canvasConfiguration_;
    const std::function<void()> onUnexpectedStop_;

    // The producer ends come first: the streams' initialisers fill them.
    Frames::Continuation framesContinuation_;
    Audio::Continuation audioContinuation_;
    Stopped::Continuation stoppedContinuation_;
    Frames frames_;
    Audio audio_;
    Stopped stopped_;

    mutable std::mutex lock_;
    State state_;
};

}  // namespace velto::host
