/*
 * Captures one display: finds it, opens a picture stream and, where wanted, a sound capture, and
 * passes frames, sound and an unexpected stop to consumers through bounded streams. start() and
 * stop() run on the strand, while the platform's callbacks call in directly, so what both sides
 * share sits in state_ under lock_. The strand is free while the start waits, so a stop() can come
 * in between; the start therefore looks at state_.stopped again and closes what it opened too
 * late. Once stopped, a capturer cannot be started again.
 */
#include "VeltoHost/Capture/DisplayCapturer.h"
#include "VeltoCore/Support/StrandCall.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Capture/CaptureDeliveryTiming.h"
#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/SessionError.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Counts from the steady clock's own starting point, so the value is good for measuring intervals
// but not as a time of day.
std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool capturerCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Throws the error that Asio operations give when aborted, so callers can treat both kinds of
// cancellation alike.
[[noreturn]] void throwCancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

DisplayCapturerError DisplayCapturerError::displayNotFound(std::uint32_t displayID) {
    return DisplayCapturerError(displayID, "display " + std::to_string(displayID) + " not found");
}

CaptureSize fittedOutputSize(std::int64_t width, std::int64_t height, const ScreenVideoQualityPolicy& policy) {
    if (width < 1 || height < 1 || policy.validationProblem()) throw SessionError("video_quality");
    const auto* bounded = policy.resolution.asBounded();
    // Without bounds the native size is kept as it is, even when a side is odd.
    if (!bounded) return CaptureSize{static_cast<double>(width), static_cast<double>(height)};

    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    const double P = static_cast<double>(bounded->maxPixels);
    const double D = static_cast<double>(bounded->maxDimension);
    // The 1.0 keeps a small display from being enlarged. The root is there because scaling both
    // sides by s scales the pixel count by s squared.
    const double s = std::min({1.0, D / W, D / H, std::sqrt(P / (W * H))});
    const double S = std::min(W, H);
    const double L = std::max(W, H);

    // The short side is fixed first, rounded down to an even number, and the long side follows
    // from it. For 1366x768 with at most 1280 per side and 921600 pixels, s is about 0.937, the
    // short side goes from 719 to 718, and the long side becomes 1278.
    const double shortSide = std::floor(s * S);
    if (shortSide < 2) throw SessionError("video_quality");
    auto candidate = static_cast<std::int64_t>(shortSide);
    candidate -= candidate % 2;
    // Rounding the long side to an even number can push it over a limit, so smaller short sides
    // are tried in turn. An unscaled 1365x768 first gives 1366, which is more than the display
    // has; the next try, 766, gives 1362 and fits.
    for (std::int64_t c = candidate; c >= 2; c -= 2) {
        const double cd = static_cast<double>(c);
        const double l = 2 * std::round(cd * L / S / 2);  // std::round keeps halves away from zero
        if (l <= D && l * cd <= P && l <= L && cd <= S) {
            // Puts the long side back where the display has it, so a portrait display stays
            // portrait.
            return width >= height ? CaptureSize{l, cd} : CaptureSize{cd, l};
        }
    }
    throw SessionError("video_quality");
}

std::shared_ptr<DisplayCapturer> DisplayCapturer::make(asio::any_io_executor executor, std::uint32_t displayID,
                                                       ScreenVideoQualityPolicy qualityPolicy, Platform platform,
                                                       std::function<void()> onUnexpectedStop) {
    return std::shared_ptr<DisplayCapturer>(new DisplayCapturer(std::move(executor), displayID, qualityPolicy,
                                                                std::move(platform), std::nullopt,
                                                                std::move(onUnexpectedStop)));
}

std::shared_ptr<DisplayCapturer> DisplayCapturer::makeCanvasMember(asio::any_io_executor executor,
                                                                   std::uint32_t displayID,
                                                                   ScreenVideoQualityPolicy qualityPolicy,
                                                                   Platform platform,
                                                                   DesktopCaptureConfiguration canvasConfiguration,
                                                                   std::function<void()> onUnexpectedStop) {
    return std::shared_ptr<DisplayCapturer>(new DisplayCapturer(std::move(executor), displayID, qualityPolicy,
                                                                std::move(platform), std::move(canvasConfiguration),
                                                                std::move(onUnexpectedStop)));
}

namespace {
// Makes a stream that keeps the newest `limit` elements and hands its producer end to `producer`.
template <class T>
BoundedStream<T> keepingNewest(typename BoundedStream<T>::Continuation& producer, std::size_t limit) {
    auto [stream, continuation] = BoundedStream<T>::make(StreamBuffering::keepNewest(limit));
    producer = std::move(continuation);
    return std::move(stream);
}
}  // namespace

// The stream initialisers assign the producer ends and read canvasConfiguration_, so those members
// must be declared before the streams; otherwise their own initialisation would come later and
// undo the assignment.
DisplayCapturer::DisplayCapturer(asio::any_io_executor executor, std::uint32_t displayID,
                                 ScreenVideoQualityPolicy policy, Platform platform,
                                 std::optional<DesktopCaptureConfiguration> canvasConfiguration,
                                 std::function<void()> onUnexpectedStop)
    : strand_(asio::make_strand(executor)),
      displayID_(displayID),
      qualityPolicy_(policy),
      platform_(std::move(platform)),
      canvasConfiguration_(std::move(canvasConfiguration)),
      onUnexpectedStop_(std::move(onUnexpectedStop)),
      // A canvas composes only the newest frame of each display.
      frames_(keepingNewest<CaptureSample>(framesContinuation_, canvasConfiguration_ ? 1 : 3)),
      audio_(keepingNewest<std::shared_ptr<CapturedAudioBuffer>>(audioContinuation_, 10)),
      stopped_(keepingNewest<std::int64_t>(stoppedContinuation_, 1)) {}

DisplayCapturer::~DisplayCapturer() {
    // A capturer dropped without stop() must not leave its stream running.
    std::shared_ptr<ScreenStream> stream;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but stopped outside it, so lock_ is not held during a platform
        // call that may take long.
        stream = std::move(state_.stream);
    }
    if (stream) {
        // An exception leaving a destructor would end the program, so a failed stop is swallowed.
        try {
            stream->stop();
        } catch (...) {
        }
    }
}

asio::awaitable<void> DisplayCapturer::start() {
    return callOn(strand_, [self = shared_from_this()] { return self->startOnStrand(); });
}

// Works in a fixed order: claim the start, find and check the display, build the streams, publish
// them in state_, start the picture and then the sound. A failure before publishing leaves the
// capturer startable; a failed picture start after it goes through stopOnStrand(), which is final.
asio::awaitable<void> DisplayCapturer::startOnStrand() {
    {
        std::lock_guard guard(lock_);
        // A start that is repeated, overlaps another or follows a stop returns without an error,
        // so a normal return does not prove that a stream is running.
        if (state_.stream || state_.starting || state_.stopped) co_return;
        state_.starting = true;
    }
    // Resets the flag however the coroutine is left, by return or by exception. Locals are
    // destroyed in reverse order, so a lock guard from an inner block is already released when
    // this destructor takes lock_.
    struct ClearStarting {
        DisplayCapturer* self;
        ~ClearStarting() {
            std::lock_guard guard(self->lock_);
            self->state_.starting = false;
        }
    } clearStarting{this};

    auto screen = platform_.screen;
    auto blocking = runBlocking([screen] { return screen->shareableDisplays(); });
    auto displays = co_await std::move(blocking);
    if (!displays) throw CaptureStreamError(CaptureStopCode::monitorListUnavailable, "the monitor list cannot be read");
    if (capturerCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();

    auto found = std::find_if(displays->begin(), displays->end(),
                              [&](const CaptureDisplay& d) { return d.id == displayID_; });
    // A display that is listed without a usable pixel size counts as not found.
    if (found == displays->end() || found->pixelWidth < 1 || found->pixelHeight < 1) {
        throw DisplayCapturerError::displayNotFound(displayID_);
    }
    const CaptureDisplay display = *found;
    const auto& canvas = canvasConfiguration_;
    // A canvas was laid out for the displays as they were; any difference is a display change.
    if (canvas && (display.bounds != canvas->expectedBounds || display.pixelWidth != canvas->expectedNativeWidth ||
                   display.pixelHeight != canvas->expectedNativeHeight)) {
        throw SessionError("desktop_changed");
    }

    // Also called for a canvas member, whose size is replaced on the next line, because it rejects
    // an invalid quality policy or a display too small for it.
    auto size = fittedOutputSize(display.pixelWidth, display.pixelHeight, qualityPolicy_);
    if (canvas) size = CaptureSize{static_cast<double>(canvas->width), static_cast<double>(canvas->height)};
    ScreenStreamConfiguration configuration;
    configuration.width = static_cast<std::int64_t>(size.width);
    configuration.height = static_cast<std::int64_t>(size.height);
    configuration.framesPerSecond = canvas ? canvas->maxFramesPerSecond : qualityPolicy_.maxFramesPerSecond;
    // The rate must be at least 1 and fit into 32 bits, wherever it came from.
    if (configuration.framesPerSecond < 1 || configuration.framesPerSecond > std::numeric_limits<std::int32_t>::max()) {
        throw SessionError("video_quality");
    }
    configuration.showsCursor = true;
    if (canvas) {
        configuration.grabClock = canvas->grabClock;
        configuration.grabClockDisplay = canvas->grabClockDisplay;
    }

    // The callbacks hold weak references, so a stream that outlives its capturer does not keep it
    // alive, and late calls do nothing.
    std::weak_ptr<DisplayCapturer> weak = weak_from_this();
    // The sample callback has to name its stream, which does not exist until makeStream returns.
    // The shared slot is created empty and filled in afterwards, before the stream is started.
    auto sourceSlot = std::make_shared<const ScreenStream*>(nullptr);
    auto blocking2 = runBlocking([screen, display, configuration, weak, sourceSlot] {
        return std::shared_ptr<ScreenStream>(screen->makeStream(
            display, configuration,
            [weak, sourceSlot](CaptureSample sample) {
                if (auto self = weak.lock()) self->handleSample(*sourceSlot, std::move(sample));
            },
            [weak](std::int64_t code) {
                if (auto self = weak.lock()) self->handleStreamStop(code);
            }));
    });
    std::shared_ptr<ScreenStream> stream = co_await std::move(blocking2);
    *sourceSlot = stream.get();

    std::shared_ptr<DisplayAudioCapture> audioCapture;
    if (platform_.audio && (!canvas || canvas->capturesAudio)) {
        audioCapture = DisplayAudioCapture::make(
            strand_, platform_.audio,
            [weak](std::shared_ptr<CapturedAudioBuffer> buffer) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard guard(self->lock_);
                // Checked under the same lock that stop() takes to set the flag, so no sound is
                // yielded once the capturer counts as stopped.
                if (!self->state_.stopped) self->audioContinuation_.yield(std::move(buffer));
            },
            [weak](std::exception_ptr) {
                // A failed sound stream never stops the picture: the sound's own recovery asks
                // for a new stream (its revision is already given up).
                auto self = weak.lock();
                if (!self) return;
                std::shared_ptr<DisplayAudioCapture> audio;
                {
                    // The pointer is copied under the lock and used after its release, so lock_ is
                    // not held during the call into the sound capture.
                    std::lock_guard guard(self->lock_);
                    if (!self->state_.stopped) audio = self->state_.audioCapture;
                }
                if (audio) audio->applicationsChanged();
            });
    }

    {
        // The stream must be in state_ before it starts, because handleSample() refuses samples
        // from a stream that is not the published one. If a stop() came first, the streams built
        // here are dropped without having been started.
        std::lock_guard guard(lock_);
        if (state_.stopped) co_return;
        state_.stream = stream;
        state_.audioCapture = audioCapture;
    }
    if (capturerCancelled(co_await asio::this_coro::cancellation_state)) {
        co_await stopOnStrand();
        throwCancelled();
    }
    {
        // X11 cannot leave the host's windows out of a grab; what hides the curtain from the
        // client here is that the curtain darkens the monitors' output, not their contents.
        std::lock_guard guard(lock_);
        if (!state_.stopped) state_.hostApplicationExcluded = canvas && canvas->excludeHostApplication;
    }

    // The error is carried out of the catch block because co_await is not allowed inside one, and
    // the clean-up has to wait.
    std::exception_ptr startError;
    try {
        auto blocking3 = runBlocking([stream] { stream->start(); });
        co_await std::move(blocking3);
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        co_await stopOnStrand();
        std::rethrow_exception(startError);
    }
    bool stoppedMeanwhile = false;
    {
        std::lock_guard guard(lock_);
        stoppedMeanwhile = state_.stopped;
    }
    // The sound starts after the picture, and not at all if a stop() came in while the picture was
    // starting.
    if (!stoppedMeanwhile && audioCapture) {
        std::exception_ptr error;
        try {
            co_await audioCapture->start();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            co_await stopOnStrand();
            std::rethrow_exception(error);
        }
    }
    if (capturerCancelled(co_await asio::this_coro::cancellation_state)) {
        co_await stopOnStrand();
        throwCancelled();
    }

    {
        std::unique_lock guard(lock_);
        // Size, bounds and display are published together, and only for a start that reached its
        // end without a stop.
        if (!state_.stopped) {
            state_.displayBounds = display.bounds;
            state_.captured = display;
            state_.outputSize = size;
            co_return;
        }
    }
    // stop() came during the start: close what this start opened again.
    if (audioCapture) co_await audioCapture->stop();
    // The stop task may have stopped this stream before its start() ran, so it is stopped once
    // more here.
    try {
        auto blocking4 = runBlocking([stream] { stream->stop(); });
        co_await std::move(blocking4);
    } catch (...) {
        std::lock_guard guard(lock_);
        // From now on openStreamCount() answers nothing, since the stream may still be open.
        state_.stopFailed = true;
    }
}

asio::awaitable<void> DisplayCapturer::stop() {
    return callOn(strand_, [self = shared_from_this()] { return self->stopOnStrand(); });
}

// The first caller takes the streams out of state_ and starts the stop task; later callers find
// the task and wait for the same end. startOnStrand() calls this directly because it is already on
// the strand.
asio::awaitable<void> DisplayCapturer::stopOnStrand() {
    std::shared_ptr<TaskCompletion> task;
    bool startTask = false;
    std::shared_ptr<ScreenStream> stream;
    std::shared_ptr<DisplayAudioCapture> audioCapture;
    {
        std::lock_guard guard(lock_);
        if (state_.stopTask) {
            task = state_.stopTask;
        } else {
            // The flag is set in the same locked step that takes the streams out, so a callback
            // sees either a running capturer with its stream or a stopped one.
            state_.stopped = true;
            state_.stopPending = true;
            state_.hostApplicationExcluded = false;
            stream = std::move(state_.stream);
            audioCapture = std::move(state_.audioCapture);
            state_.stream.reset();
            state_.audioCapture.reset();
            task = std::make_shared<TaskCompletion>(strand_);
            state_.stopTask = task;
            startTask = true;
        }
    }
    // Finished before the streams are closed, so readers need not wait for the platform.
    framesContinuation_.finish();
    audioContinuation_.finish();
    stoppedContinuation_.finish();
    if (startTask) {
        // Spawned as a coroutine of its own, so cancelling one waiting caller does not break off
        // the closing of the streams.
        asio::co_spawn(strand_, runStopTask(std::move(stream), std::move(audioCapture)),
                       [task](std::exception_ptr) { task->complete(); });
    }
    co_await task->waitIgnoringError();
}

// Closes the sound, then the picture, and notes failures in state_ instead of throwing.
// stopPending is cleared last, so openStreamCount() gives no number while this runs.
asio::awaitable<void> DisplayCapturer::runStopTask(std::shared_ptr<ScreenStream> stream,
                                                   std::shared_ptr<DisplayAudioCapture> audioCapture) {
    if (audioCapture) co_await audioCapture->stop();
    bool streamStopFailed = false;
    if (stream) {
        try {
            auto blocking5 = runBlocking([stream] { stream->stop(); });
            co_await std::move(blocking5);
        } catch (...) {
            streamStopFailed = true;
        }
    }
    std::lock_guard guard(lock_);
    state_.stopPending = false;
    if (streamStopFailed) {
        state_.stopFailed = true;
    } else if (audioCapture) {
        // A sound stream that failed to stop shows in the gate's fields, so they are read here: an
        // unset count or one other than 0 also counts as a failed stop.
        auto f = audioCapture->gate()->fields();
        if (f.stopFailed || !f.count || *f.count != 0) state_.stopFailed = true;
    }
}

// Counts the open picture and sound streams, so 2 when both run. No value means that the number is
// not known: during a start or stop, after a failed stop, or while the sound is changing streams.
std::optional<std::int64_t> DisplayCapturer::openStreamCount() const {
    std::lock_guard guard(lock_);
    if (state_.starting || state_.stopPending || state_.stopFailed) return std::nullopt;
    std::int64_t count = 0;
    if (state_.audioCapture) {
        auto f = state_.audioCapture->gate()->fields();
        if (f.stopFailed || !f.count) return std::nullopt;
        count = *f.count;
    }
    return count + (state_.stream ? 1 : 0);
}

bool DisplayCapturer::isHostApplicationExcluded() const {
    std::lock_guard guard(lock_);
    return state_.hostApplicationExcluded && !state_.stopped;
}

bool DisplayCapturer::acceptsAudio(const CapturedAudioBuffer& buffer) const {
    std::lock_guard guard(lock_);
    // Takes the gate's lock while holding lock_. Code that runs under the gate's lock must
    // therefore not take lock_, or the two could block each other.
    return !state_.stopped && state_.audioCapture && state_.audioCapture->gate()->accepts(buffer);
}

CaptureSize DisplayCapturer::outputSize() const {
    std::lock_guard guard(lock_);
    return state_.outputSize;
}

DesktopRect DisplayCapturer::displayBounds() const {
    std::lock_guard guard(lock_);
    return state_.displayBounds;
}

std::optional<CaptureDisplay> DisplayCapturer::captured() const {
    std::lock_guard guard(lock_);
    return state_.captured;
}

void DisplayCapturer::handleSample(const ScreenStream* source, CaptureSample sample) {
    bool firstFrame = false;
    {
        std::lock_guard guard(lock_);
        // Refuses samples that arrive before publishing, after a stop, or from a stream other than
        // the current one.
        if (state_.stopped || !state_.stream || state_.stream.get() != source) return;
    }
    // Tested before the first-frame flag is touched, so a sample without a picture does not use up
    // the exception made for the first frame.
    if (!sample.imageBuffer) return;
    {
        std::lock_guard guard(lock_);
        firstFrame = !state_.sentFirstFrame;
        state_.sentFirstFrame = true;
    }
    // The first picture goes out whatever its status, so that a still screen shows at once; a
    // canvas member waits for a whole picture.
    if ((canvasConfiguration_ || !firstFrame) && !sample.complete) return;
    recordDeliveryTiming(sample);
    framesContinuation_.yield(std::move(sample));
}

void DisplayCapturer::recordDeliveryTiming(const CaptureSample& sample) {
    if (!sample.complete) return;
    std::uint64_t now = uptimeNanoseconds();
    {
        std::lock_guard guard(lock_);
        if (state_.stopped) return;
        // Lets through at most one measurement a second: after one at 5.0 s, a frame at 5.4 s is
        // skipped. The first comparison is needed because the unsigned difference would wrap round
        // to a huge number if now were the smaller value.
        if (now < state_.lastTimingSampleUptime || now - state_.lastTimingSampleUptime < 1'000'000'000ULL) return;
        state_.lastTimingSampleUptime = now;
    }
    auto [numerator, denominator] = platform_.screen->timebase();
    auto ms = CaptureDeliveryTiming::milliseconds(sample.displayTime, sample.callbackTime, numerator, denominator);
    if (!ms) return;
    // The sample path never waits for the recorder.
    asio::post(blockingWorkPool(), [ms = *ms] {
        SupportDiagnostics::shared().record(SupportEvent::latency(SupportStage::captureWindowServerToCallback, ms));
    });
}

// Reports a stream's end at most once, and not at all after a stop() that was asked for. The flag
// is tested and set in one locked step, so of two simultaneous calls one goes on.
void DisplayCapturer::handleStreamStop(std::int64_t code) {
    {
        std::lock_guard guard(lock_);
        if (state_.stopped) {
            state_.stopReported = true;
            return;
        }
        if (state_.stopReported) return;
        state_.stopReported = true;
    }
    // Called without lock_ held, so the handler may use the capturer's methods that take it.
    if (onUnexpectedStop_) onUnexpectedStop_();
    stoppedContinuation_.yield(code);
    stoppedContinuation_.finish();
}

}  // namespace velto::host
