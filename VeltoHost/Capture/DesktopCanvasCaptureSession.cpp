/*
 * Captures several displays as one canvas: each has its own stream, sized to its share of the
 * layout, and the newest frames are composed into one picture for the video source. Starting
 * registers a display-change relay, creates the streams with their reader tasks, starts the
 * streams and then the ticker. A frame that arrives is composed at once if the tick allows,
 * otherwise the ticker retries later. The work runs on one strand, while the validity flag has its
 * own lock. A session runs once: neither started_ nor ended_ is set back.
 */
#include "VeltoHost/Capture/DesktopCanvasCaptureSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/Capture/DesktopLayoutBuilder.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/SessionError.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

bool canvasCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A limit below 1 counts as 1, so the division is always defined. 60 frames per second give
// 16,666,666 ns, the fraction being dropped.
std::chrono::nanoseconds canvasFrameInterval(const ScreenVideoQualityPolicy& policy) {
    return std::chrono::nanoseconds(1'000'000'000LL / std::max<std::int64_t>(1, policy.maxFramesPerSecond));
}

// Each side of a stream rectangle rounded up to a whole pixel, then down to even, at least 2.
std::int64_t streamSide(double side) {
    auto pixels = static_cast<std::int64_t>(std::ceil(side));
    // Clearing the lowest bit makes the size even: 1080.5 becomes 1081 and then 1080, while 0.5
    // becomes 1 and then 0, which the minimum lifts to 2.
    pixels &= ~std::int64_t{1};
    return std::max<std::int64_t>(pixels, 2);
}

// Relays whose removal failed may still be called: they stay alive with the process.
void keepRelayForever(std::shared_ptr<ReconfigurationRelay> relay) {
    static std::mutex lock;
    // The vector is allocated and not freed, so no static destructor releases the relays while the
    // process exits.
    static auto* kept = new std::vector<std::shared_ptr<ReconfigurationRelay>>();
    std::lock_guard guard(lock);
    kept->push_back(std::move(relay));
}

}  // namespace

void DesktopCanvasCaptureSession::Task::cancelNow() const {
    if (task) task->cancel();
}

std::shared_ptr<DesktopCanvasCaptureSession> DesktopCanvasCaptureSession::make(asio::any_io_executor executor,
                                                                               DesktopLayout layout,
                                                                               ScreenVideoQualityPolicy qualityPolicy,
                                                                               bool excludeHostApplication,
                                                                               Dependencies dependencies) {
    return std::shared_ptr<DesktopCanvasCaptureSession>(new DesktopCanvasCaptureSession(
        std::move(executor), std::move(layout), qualityPolicy, excludeHostApplication, std::move(dependencies)));
}

std::shared_ptr<DesktopCanvasCaptureSession> DesktopCanvasCaptureSession::make(
    asio::any_io_executor executor, UUID sessionID, const std::vector<CaptureDisplay>& displays,
    ScreenVideoQualityPolicy qualityPolicy, bool excludeHostApplication, Dependencies dependencies) {
    auto layout = buildDesktopLayout(sessionID, displays, qualityPolicy);
    return make(std::move(executor), std::move(layout), qualityPolicy, excludeHostApplication,
                std::move(dependencies));
}

DesktopCanvasCaptureSession::StreamFactory DesktopCanvasCaptureSession::capturerFactory(
    asio::any_io_executor executor, DisplayCapturer::Platform platform) {
    return [executor, platform](std::uint32_t displayID, const DesktopCaptureConfiguration& configuration,
                                std::function<void()> onUnexpectedStop) -> std::shared_ptr<DesktopCaptureStream> {
        // This policy is the same for every display; the size and frame rate of its canvas share
        // travel in the configuration.
        const ScreenVideoQualityPolicy native{ScreenCaptureResolutionLimit::native(), 60,
                                              ScreenDegradationPreference::balanced};
        return DisplayCapturer::makeCanvasMember(executor, displayID, native, platform, configuration,
                                                 std::move(onUnexpectedStop));
    };
}

// The grab clock is built from layout_ and qualityPolicy_, so both must be declared before it in
// the class. The minimum time in deliveredAt_ stands for a display that has not delivered yet.
DesktopCanvasCaptureSession::DesktopCanvasCaptureSession(asio::any_io_executor executor, DesktopLayout layout,
                                                         ScreenVideoQualityPolicy qualityPolicy,
                                                         bool excludeHostApplication, Dependencies dependencies)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      layout_(std::move(layout)),
      qualityPolicy_(qualityPolicy),
      excludeHostApplication_(excludeHostApplication),
      dependencies_(std::move(dependencies)),
      grabClock_(std::make_shared<CanvasGrabClock>(layout_.displays.size(), canvasFrameInterval(qualityPolicy_))),
      deliveredAt_(layout_.displays.size(), std::chrono::nanoseconds::min()) {}

DesktopCanvasCaptureSession::~DesktopCanvasCaptureSession() {
    // A canvas dropped without stop() (never started, or its owner gone) leaves no relay behind.
    validity_->clear();
    if (relay_) {
        // A destructor cannot await, so the relay is removed by a direct call here, unlike in
        // stopOnStrand.
        if (dependencies_.registrar->unregisterRelay(relay_) != 0) keepRelayForever(relay_);
    }
}

template <class T, class Body>
ScreenCaptureSession::Awaitable<T> DesktopCanvasCaptureSession::onStrand(Body body) {
    // The closure holds a strong reference, so the session outlives the body working on it. This
    // needs a session owned by a shared pointer, which make provides.
    return callOn(strand_, [self = shared_from_this(), body = std::move(body)]() mutable { return body(*self); });
}

DesktopCanvasCaptureSession::Task DesktopCanvasCaptureSession::spawnTask(std::function<Awaitable<void>()> body) {
    Task task{nullptr, std::make_shared<TaskCompletion>(strand_)};
    // The completion fires when the task ends, with or without an exception, so whoever waits on
    // it is not left hanging by a failure.
    task.task = CancellableTask::spawn(strand_, std::move(body),
                                       [done = task.done](std::exception_ptr) { done->complete(); });
    return task;
}

std::optional<std::uint32_t> DesktopCanvasCaptureSession::mainDisplayID() const {
    for (const auto& display : layout_.displays) {
        if (display.isMain) return display.displayID;
    }
    // With no display marked as main the first one stands in, so a layout that has displays also
    // has one that captures sound.
    if (layout_.displays.empty()) return std::nullopt;
    return layout_.displays.front().displayID;
}

std::vector<DesktopCaptureConfiguration> DesktopCanvasCaptureSession::streamConfigurations() const {
    std::vector<DesktopCaptureConfiguration> configurations;
    const auto main = mainDisplayID();
    for (std::size_t index = 0; index < layout_.displays.size(); ++index) {
        const auto& display = layout_.displays[index];
        // Sound is captured by the main display's stream alone, so it isn't delivered once per
        // display. The index ties the stream to its slot in the shared grab clock and must match
        // the display's place in the layout.
        configurations.push_back(DesktopCaptureConfiguration{
            .width = streamSide(display.streamRect.width),
            .height = streamSide(display.streamRect.height),
            .maxFramesPerSecond = qualityPolicy_.maxFramesPerSecond,
            .excludeHostApplication = excludeHostApplication_,
            .capturesAudio = main == display.displayID,
            .expectedBounds = display.globalBounds,
            .expectedNativeWidth = display.nativePixelWidth,
            .expectedNativeHeight = display.nativePixelHeight,
            .grabClock = grabClock_,
            .grabClockDisplay = index,
        });
    }
    return configurations;
}

ScreenCaptureSession::Awaitable<void> DesktopCanvasCaptureSession::start(
    std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) {
    return onStrand<void>([videoSource = std::move(videoSource), onGiveUp = std::move(onGiveUp)](
                              DesktopCanvasCaptureSession& self) mutable {
        return self.startOnStrand(std::move(videoSource), std::move(onGiveUp));
    });
}

ScreenCaptureSession::Awaitable<void> DesktopCanvasCaptureSession::startOnStrand(
    std::shared_ptr<transport::ScreenVideoSource> videoSource, GiveUpHandler onGiveUp) {
    // The policy is checked before started_ is set, so a refused start doesn't use up the session.
    if (!qualityPolicy_.isValidForCanvas()) throw SessionError("video_quality");
    // A repeated start, or one after stop, returns without an error and drops its handler.
    if (started_ || ended_) co_return;
    started_ = true;

    // Every unexpected loss of the canvas comes through here, so the session gives up once.
    std::function<void()> giveUp = [validity = validity_, onGiveUp = std::move(onGiveUp)] {
        // Clearing the flag decides who reports: after stop or invalidate it is already cleared,
        // and the handler stays silent.
        if (validity->clear() && onGiveUp) onGiveUp("desktop_changed");
    };

    // The relay reaches only the validity flag and the handler, not the session, so it can be kept
    // past the session's end.
    auto relay = std::make_shared<ReconfigurationRelay>(ReconfigurationRelay{giveUp});
    auto registrar = dependencies_.registrar;
    auto registering = runBlocking([registrar, relay] { return registrar->registerRelay(relay); });
    const int status = co_await std::move(registering);
    // relay_ is still unset here, so the destructor will not try to remove a relay that was not
    // registered.
    if (status != 0) {
        captureLog().error("display changes cannot be observed (status " + std::to_string(status) + ")");
        giveUp();
        throw SessionError("desktop_observer");
    }
    relay_ = relay;
    compositor_ = std::make_unique<DesktopCanvasCompositor>(layout_);
    // One slot is enough: the ticker looks at the current state after a wake, so several wakes may
    // merge into one.
    auto [wakes, wakesIn] = BoundedStream<bool>::make(StreamBuffering::keepNewest(1));
    wakes_ = std::make_shared<BoundedStream<bool>>(std::move(wakes));
    wakesIn_ = std::move(wakesIn);
    // The readers are made before any stream starts, so they are in place for the first frames.
    makeStreams(giveUp);

    std::exception_ptr failure;
    try {
        // Iterates over a copy, because a stop that runs during the wait below empties streams_
        // and would invalidate the loop.
        for (const auto& stream : std::vector(streams_)) {
            if (canvasCancelled(co_await asio::this_coro::cancellation_state)) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            co_await stream->start();
            // The session may have been stopped or invalidated while this stream was starting; the
            // remaining streams are then not started.
            if (ended_ || !validity_->isValid()) throw SessionError("desktop_changed");
        }
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is carried out and thrown again
        // after the cleanup.
        failure = std::current_exception();
    }
    if (failure) {
        giveUp();
        // Streams that already started are stopped and the relay is removed before the caller sees
        // the failure. If a stop is already under way, this returns at once.
        co_await stopOnStrand();
        std::rethrow_exception(failure);
    }
    // Until this point videoSource_ is empty, so frames are stored but nothing is composed.
    startTicker(std::move(videoSource));
}

void DesktopCanvasCaptureSession::makeStreams(const std::function<void()>& giveUp) {
    const auto configurations = streamConfigurations();
    // The session owns the tasks, so they refer back to it weakly; a strong reference would form a
    // cycle that keeps both alive.
    std::weak_ptr<DesktopCanvasCaptureSession> weak = weak_from_this();
    for (std::size_t index = 0; index < layout_.displays.size(); ++index) {
        const auto displayID = layout_.displays[index].displayID;
        const auto configuration = configurations[index];
        // giveUp doubles as the stream's unexpected-stop handler: losing one display ends the
        // whole canvas.
        auto stream = dependencies_.streamFactory(displayID, configuration, giveUp);
        streams_.push_back(stream);

        readers_.push_back(spawnTask([stream, validity = validity_, weak, index, configuration,
                                      giveUp]() -> Awaitable<void> {
            for (;;) {
                std::optional<CaptureSample> sample;
                try {
                    sample = co_await stream->frames().next(asio::use_awaitable);
                } catch (const boost::system::system_error&) {
                    co_return;
                }
                if (!sample) co_return;
                // The state may have changed while the frame was awaited, so a frame that arrives
                // after cancellation or invalidation is dropped.
                if (canvasCancelled(co_await asio::this_coro::cancellation_state) || !validity->isValid()) co_return;
                auto self = weak.lock();
                if (!self) continue;
                const bool hostExcluded = stream->isHostApplicationExcluded();
                self->acceptFrame(index, configuration, *sample, hostExcluded, giveUp);
            }
        }));

        if (configuration.capturesAudio) {
            audio_ = spawnTask([stream, validity = validity_,
                                audioSource = dependencies_.audioSource]() -> Awaitable<void> {
                for (;;) {
                    std::optional<std::shared_ptr<CapturedAudioBuffer>> buffer;
                    try {
                        buffer = co_await stream->audio().next(asio::use_awaitable);
                    } catch (const boost::system::system_error&) {
                        co_return;
                    }
                    if (!buffer) co_return;
                    if (canvasCancelled(co_await asio::this_coro::cancellation_state) || !validity->isValid()) co_return;
                    if (!*buffer || !audioSource) continue;
                    const auto& sound = **buffer;
                    // The view points into the buffer held by this loop turn. The condition lets
                    // the receiver drop sound once the canvas is invalid or the stream no longer
                    // accepts the buffer.
                    audioSource->push(sound.view(),
                                      [&] { return validity->isValid() && stream->acceptsAudio(sound); });
                }
            });
        }
    }
}

void DesktopCanvasCaptureSession::acceptFrame(std::size_t index, const DesktopCaptureConfiguration& configuration,
                                              const CaptureSample& sample, bool hostExcluded,
                                              const std::function<void()>& giveUp) {
    if (ended_ || !validity_->isValid() || !sample.imageBuffer || !compositor_) return;
    const auto displayID = layout_.displays[index].displayID;
    const auto& picture = *sample.imageBuffer;
    // The compositor relies on pictures of exactly the configured size. If 1920x1080 was asked for
    // and 1280x720 arrives, the canvas is given up and the picture is not stored.
    if (picture.width() != configuration.width || picture.height() != configuration.height) {
        // The display changed under the canvas.
        captureLog().notice("display " + std::to_string(displayID) + " delivered " + std::to_string(picture.width()) + "x" +
                     std::to_string(picture.height()) + " instead of its canvas share");
        giveUp();
        return;
    }
    // Notes that this display has delivered a frame with the host's windows excluded;
    // curtainCaptureExclusion needs that from every display.
    if (configuration.excludeHostApplication && hostExcluded) exclusionFrames_.insert(displayID);
    // Only the newest picture per display is kept; one not yet composed is overwritten.
    compositor_->latest[displayID] = picture;
    deliveredAt_[index] = std::chrono::nanoseconds(sample.presentationTimeNs);
    fresh_ = true;
    // A returned time means the canvas must wait, so the ticker is woken to wait it out. No value
    // needs no wake: the frame went out, or a later frame will look again.
    if (composeIfDue()) wakesIn_.yield(true);
}

// Drives the tick and gathering times. The time stamp of a pushed canvas frame comes from the
// steady clock instead.
std::chrono::nanoseconds DesktopCanvasCaptureSession::now() const {
    return dependencies_.now ? dependencies_.now() : std::chrono::nanoseconds(steadyNanoseconds());
}

// Returns when to try again, or nothing if there is nothing to wait for. Both the readers and the
// ticker call it, and fresh_ keeps them from sending the same pictures twice.
std::optional<std::chrono::nanoseconds> DesktopCanvasCaptureSession::composeIfDue() {
    if (!fresh_ || ended_ || !validity_->isValid() || !compositor_ || !videoSource_) return std::nullopt;
    // Nothing before every display has a frame; the next frame looks again.
    for (const auto& display : layout_.displays) {
        if (!compositor_->latest.contains(display.displayID)) return std::nullopt;
    }
    const auto at = now();
    // Displays that grabbed on this tick are waited for, up to half an interval (a grab that
    // takes longer is composed with the next tick).
    bool inFlight = false;
    for (std::size_t index = 0; index < deliveredAt_.size(); ++index) {
        inFlight = inFlight || grabClock_->grabInFlight(index, deliveredAt_[index]);
    }
    if (inFlight) {
        // The deadline is set once per gathering, so further arrivals don't push it back. With an
        // interval of 16,666,666 ns, a first look at 100,000,000 ns waits until 108,333,333 ns at
        // the latest.
        if (!gatherUntil_) gatherUntil_ = at + grabClock_->interval() / 2;
        if (at < *gatherUntil_) return gatherUntil_;
    }
    // gatherUntil_ is cleared only after the clock grants the tick; on a refusal the elapsed wait
    // is kept and doesn't start over.
    if (!grabClock_->tryCompose(at)) return grabClock_->nextTick();
    gatherUntil_.reset();
    auto frame = compositor_->compose();
    // Every canvas buffer is still with the encoder: the newest frames go on the next tick.
    if (!frame) return grabClock_->nextTick();
    // Cleared only once a frame exists, so a failed compose leaves the pictures due for the next
    // tick.
    fresh_ = false;
    // Validity can be cleared from outside the strand, so it is read once more right before the
    // push.
    if (validity_->isValid()) videoSource_->push(*frame, steadyNanoseconds());
    return std::nullopt;
}

void DesktopCanvasCaptureSession::startTicker(std::shared_ptr<transport::ScreenVideoSource> videoSource) {
    videoSource_ = std::move(videoSource);
    TaskSleeper* sleeper = dependencies_.sleeper ? dependencies_.sleeper : &SystemTaskSleeper::shared();
    std::weak_ptr<DesktopCanvasCaptureSession> weak = weak_from_this();
    // Frames compose as they arrive; the ticker waits out only what holds a canvas frame back:
    // the rest of a tick, or displays still grabbing.
    ticker_ = spawnTask([weak, validity = validity_, sleeper, wakes = wakes_]() -> Awaitable<void> {
        bool woken = true;  // frames may have come while the streams started
        for (;;) {
            if (!woken) {
                std::optional<bool> wake;
                try {
                    wake = co_await wakes->next(asio::use_awaitable);
                } catch (const boost::system::system_error&) {
                    co_return;
                }
                if (!wake) co_return;
            }
            // The first pass skips the wait for a wake; from here on, each outer pass needs one.
            woken = false;
            for (;;) {
                if (canvasCancelled(co_await asio::this_coro::cancellation_state) || !validity->isValid()) co_return;
                std::optional<std::chrono::nanoseconds> wait;
                // The strong reference ends with this block and isn't held across the sleep, so a
                // waiting ticker doesn't keep a dropped session alive.
                if (auto self = weak.lock()) {
                    if (auto due = self->composeIfDue()) wait = *due - self->now();
                }
                if (!wait) break;
                // The moment has already passed, so the canvas is looked at again without
                // sleeping.
                if (*wait <= std::chrono::nanoseconds::zero()) continue;
                try {
                    // Sleeps only for the remainder: due at 108 ms and looked at at 103 ms, that
                    // is 5 ms. Then the state is checked afresh, as a reader may have composed
                    // meanwhile.
                    co_await sleeper->sleep(*wait);
                } catch (const boost::system::system_error&) {
                    co_return;
                }
            }
        }
    });
}

ScreenCaptureSession::Awaitable<void> DesktopCanvasCaptureSession::stop() {
    return onStrand<void>([](DesktopCanvasCaptureSession& self) { return self.stopOnStrand(); });
}

ScreenCaptureSession::Awaitable<void> DesktopCanvasCaptureSession::stopOnStrand() {
    if (ended_) co_return;
    // Set before the first wait, so a second stop returns at once, even while the first is still
    // closing streams.
    ended_ = true;
    // The count stays unknown until every stream has been stopped.
    stoppedCaptureCount_.reset();
    validity_->clear();

    if (auto ticker = std::exchange(ticker_, std::nullopt)) ticker->cancelNow();
    wakesIn_.finish();
    // The readers are cancelled but not waited for; acceptFrame refuses frames once ended_ is set.
    for (const auto& reader : std::exchange(readers_, {})) reader.cancelNow();
    if (auto audio = std::exchange(audio_, std::nullopt)) {
        audio->cancelNow();
        // The audio task must have ended before the interruption is announced, otherwise it could
        // still push sound after the notice.
        co_await audio->done->waitIgnoringError();
    }
    if (dependencies_.audioSource) dependencies_.audioSource->notifyInterrupted();

    std::optional<std::int64_t> count = 0;
    for (const auto& stream : std::exchange(streams_, {})) {
        co_await stream->stop();
        auto open = stream->openStreamCount();
        // One stream without a count makes the total unknown for good: counts of 0 and 1 add up to
        // 1, but 0, unknown and 1 give no value.
        if (!open || !count) count.reset();
        else *count += *open;
    }
    stoppedCaptureCount_ = count;
    compositor_.reset();
    videoSource_.reset();

    // Taking the relay out of relay_ first keeps the destructor from removing it a second time.
    if (auto relay = std::exchange(relay_, nullptr)) {
        auto registrar = dependencies_.registrar;
        auto removing = runBlocking([registrar, relay] { return registrar->unregisterRelay(relay); });
        const int status = co_await std::move(removing);
        // A relay that could not be removed may still be called: it lives on.
        if (status != 0) keepRelayForever(relay);
    }
}

ScreenCaptureSession::Awaitable<std::optional<CurtainCaptureExclusion>>
DesktopCanvasCaptureSession::curtainCaptureExclusion() {
    return onStrand<std::optional<CurtainCaptureExclusion>>(
        [](DesktopCanvasCaptureSession& self) -> Awaitable<std::optional<CurtainCaptureExclusion>> {
            std::set<std::uint32_t> displays;
            for (const auto& display : self.layout_.displays) displays.insert(display.displayID);
            // The set must match the whole layout: with displays 1 and 2 and an excluded frame
            // from display 1 only, nothing is confirmed.
            if (self.ended_ || !self.validity_->isValid() || !self.excludeHostApplication_ ||
                self.exclusionFrames_ != displays) {
                co_return std::nullopt;
            }
            co_return CurtainCaptureExclusion{self.layout_.sessionID, displays};
        });
}

bool DesktopCanvasCaptureSession::isValid() const { return validity_->isValid(); }

bool DesktopCanvasCaptureSession::isScreenAvailable() const {
    return dependencies_.screenAvailable ? dependencies_.screenAvailable() : dependencies_.probe.screenAvailable();
}

// The step runs under the validity lock, so it can't overlap a step of performIfValid. The give-up
// handler is not called.
void DesktopCanvasCaptureSession::invalidate(const std::function<void()>& step) {
    std::lock_guard guard(validity_->lock);
    validity_->valid = false;
    if (step) step();
}

bool DesktopCanvasCaptureSession::performIfValid(const std::function<void()>& step) {
    std::lock_guard guard(validity_->lock);
    if (!validity_->valid) return false;
    if (step) step();
    // The flag is read again because the step itself may have changed it; true means the step ran
    // and the session is still valid.
    return validity_->valid;
}

ScreenCaptureSession::Awaitable<std::optional<std::int64_t>> DesktopCanvasCaptureSession::stoppedCaptureCount() {
    return onStrand<std::optional<std::int64_t>>(
        [](DesktopCanvasCaptureSession& self) -> Awaitable<std::optional<std::int64_t>> {
            // After stop the stored total is returned, which is empty while stopping is still
            // under way. Before that, the live streams are added up, and one unknown count makes
            // the answer unknown.
            if (self.ended_) co_return self.stoppedCaptureCount_;
            std::optional<std::int64_t> count = 0;
            for (const auto& stream : self.streams_) {
                auto open = stream->openStreamCount();
                if (!open) co_return std::nullopt;
                *count += *open;
            }
            co_return count;
        });
}

// The layout doesn't change after construction, so it is read without going through the strand.
ScreenCaptureSession::Awaitable<CaptureSize> DesktopCanvasCaptureSession::outputSize() {
    co_return CaptureSize{static_cast<double>(layout_.frameWidth), static_cast<double>(layout_.frameHeight)};
}

// Describes the displays as the layout recorded them, not as they are now, and names the main
// display as active whether or not capture has started.
ScreenCaptureSession::Awaitable<HostReadinessSnapshot> DesktopCanvasCaptureSession::displayReadiness() {
    std::vector<DisplayDescriptor> descriptors;
    for (const auto& display : layout_.displays) {
        descriptors.push_back(DisplayDescriptor{
            .displayID = display.displayID,
            .name = "Display " + std::to_string(display.displayID),
            .pixelWidth = display.nativePixelWidth,
            .pixelHeight = display.nativePixelHeight,
            .pointsWidth = display.globalBounds.width,
            .pointsHeight = display.globalBounds.height,
            .scaleFactor = static_cast<double>(display.nativePixelWidth) / display.globalBounds.width,
            .isMain = display.isMain,
            .displayGeneration = 0,
        });
    }
    // The probe's checks may block briefly: off the caller's strand.
    auto probe = dependencies_.probe;
    auto main = mainDisplayID();
    auto asking = runBlocking([probe, main, descriptors = std::move(descriptors)]() mutable {
        return HostReadinessSnapshot::make(probe, main, std::move(descriptors));
    });
    co_return co_await std::move(asking);
}

}  // namespace velto::host
