/*
 * Consumes one PipeWire video node and turns its pictures into frames for a sample handler.
 * start() builds loop, context, core and stream in that order, then waits under the loop's lock
 * until the stream is streaming. After that the loop thread does the work: paramChanged() records
 * the format, process() picks the newest buffer, deliver() converts it, and send() passes it on,
 * at once or later from a timer. Failures are thrown while start() runs and go to the stop
 * handler, at most once, afterwards. A stopped stream cannot be started again.
 */
#include "VeltoHost/Platform/PipeWire/PipeWireScreenStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Capture/ScreenFrameConversion.h"
#include "VeltoHost/HostLogs.h"

namespace velto::host {

namespace {

using Clock = std::chrono::steady_clock;

// Negotiation with a software compositor under load takes a moment.
constexpr int startTimeoutSeconds = 10;

void initialisePipeWire() {
    // The static local runs pw_init() once per process, and the language makes concurrent first
    // callers wait for it, so streams started on different threads need no lock here.
    [[maybe_unused]] static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
}

// Sets a one-shot timer of the loop to fire after `wait`; at least a nanosecond, since zero
// would disarm it.
void fireOnceAfter(pw_loop* loop, spa_source* timer, std::chrono::nanoseconds wait) {
    const auto ns = std::max<std::int64_t>(wait.count(), 1);
    // Whole seconds and the rest are kept apart: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    timespec due{static_cast<time_t>(ns / SPA_NSEC_PER_SEC), static_cast<long>(ns % SPA_NSEC_PER_SEC)};
    // The null interval means no repetition, and false makes the time relative to now.
    pw_loop_update_timer(loop, timer, &due, nullptr, false);
}

std::uint64_t steadyMilliseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

// What one started stream owns, held by shared_ptr so that stop() can leave it to another thread
// after the stream object is gone. PipeWire gets its raw address as callback data, so it must not
// move and must outlive the loop.
struct PipeWireScreenStream::Resources {
    ScreenStreamConfiguration configuration;
    SampleHandler onSample;
    StopHandler onStop;

    // Null until made, which lets destroy() clean up after a start() that threw halfway.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // PipeWire keeps pointers to these hooks and event tables, so they must live as long as the
    // core and the stream.
    spa_hook coreListener{};
    spa_hook streamListener{};
    pw_core_events coreEvents{};
    pw_stream_events streamEvents{};

    // Loop thread, or under the loop's lock.
    spa_video_info_raw format{};
    bool negotiated = false;
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    // Empty while nothing has failed; start() takes any text here as a reason to throw while it
    // waits.
    std::string failure;
    bool running = false;  // start() returned: failures are reported, not thrown
    bool stopReported = false;
    // Set by send(), so a picture that deliver() drops does not count.
    bool delivered = false;
    std::chrono::milliseconds firstPictureTimeout{0};
    spa_source* firstPictureTimer = nullptr;
    // Begins at the clock's epoch, so the first picture is never early.
    Clock::time_point nextAllowed{};
    transport::PixelBuffer fullSize;
    // A picture that came before its turn waits for it (a newer one takes its place), so that
    // the last change of a burst reaches the client even when nothing follows it.
    std::optional<CaptureSample> early;
    spa_source* earlyTimer = nullptr;

    // Written by stop() without the loop's lock, hence atomic.
    std::atomic<bool> stopping = false;

    ~Resources() { destroy(); }

    // Takes things down in reverse order of their making. Timers, stream and core go under the
    // loop's lock, so no callback runs meanwhile. Must not run on the loop thread, because
    // stopping the loop waits for that thread to end. A second call finds only null pointers and
    // does nothing.
    void destroy() {
        if (loop) {
            pw_thread_loop_lock(loop);
            if (firstPictureTimer) {
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), firstPictureTimer);
                firstPictureTimer = nullptr;
            }
            if (earlyTimer) {
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), earlyTimer);
                earlyTimer = nullptr;
            }
            early.reset();
            if (stream) {
                // Unhooked before the disconnect, so that stateChanged() does not take our own
                // disconnect for a producer that went away.
                spa_hook_remove(&streamListener);
                pw_stream_disconnect(stream);
                pw_stream_destroy(stream);
                stream = nullptr;
            }
            if (core) {
                spa_hook_remove(&coreListener);
                pw_core_disconnect(core);
                core = nullptr;
            }
            // Given back before the stop: the loop thread needs the lock to leave its loop, and
            // the stop waits for it.
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        // The context runs on the loop, so it goes first.
        if (context) pw_context_destroy(context);
        context = nullptr;
        if (loop) pw_thread_loop_destroy(loop);
        loop = nullptr;
    }

    // Tells the owner that the stream ended. The first code wins: if coreError() reports a lost
    // connection and the stream then becomes unconnected, the owner hears only connectionLost.
    void report(std::int64_t code, const std::string& why) {
        if (!running || stopReported || stopping) return;
        stopReported = true;
        captureLog().error("PipeWire screen stream ended: " + why);
        if (onStop) onStop(code);
    }

    // A producer that has shown nothing since the stream started (a compositor whose first
    // picture went astray sends the next one only when the screen changes) counts as gone, so
    // that its owner starts a new stream rather than leave the client with another picture.
    static void firstPictureDue(void* data, std::uint64_t) {
        auto* self = static_cast<Resources*>(data);
        // The timer is not disarmed when a picture arrives, so it can fire on a healthy stream.
        if (self->delivered) return;
        self->report(CaptureStopCode::displayGone, "no picture arrived within " +
                                                        std::to_string(self->firstPictureTimeout.count()) + " ms");
    }

    static void coreError(void* data, std::uint32_t id, int, int result, const char* message) {
        auto* self = static_cast<Resources*>(data);
        if (id != PW_ID_CORE) return;
        self->failure = message ? message : "PipeWire failed";
        // `result` is a negative errno, and -EPIPE means the other end of the connection is gone.
        if (result == -EPIPE) self->report(CaptureStopCode::connectionLost, "the PipeWire connection is lost");
        // Wakes start(), which looks at `state` and `failure` again; false means the loop thread
        // does not wait for it to do so.
        pw_thread_loop_signal(self->loop, false);
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Resources*>(data);
        self->state = state;
        if (state == PW_STREAM_STATE_ERROR) {
            self->failure = error ? error : "the stream failed";
            self->report(CaptureStopCode::displayGone, self->failure);
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            self->report(CaptureStopCode::displayGone, "the producer went away");
        }
        pw_thread_loop_signal(self->loop, false);
    }

    // Runs when a format is agreed, and again when it changes, so deliver() reads the size from
    // `format` for each picture. A null param clears the format at PipeWire's side; the old one
    // stays here until the next arrives.
    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Resources*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
            return;
        }
        // Parsed into a local, so that a failed parse leaves the last good format in place.
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->format = info;
        self->negotiated = true;
        // Pictures in memory this process can map; no DMA-BUF, which would need a GPU here.
        std::uint8_t buffer[256];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
        // "?f" makes this a choice of flags, with one bit per memory type: MemPtr is 1 and MemFd
        // is 2, so the mask is 2 | 4 = 6, and either kind will do.
        spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_dataType, "?fi", 1,
                            (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd), 0);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
        pw_stream_update_params(self->stream, params, 1);
    }

    static void process(void* data) {
        auto* self = static_cast<Resources*>(data);
        // Only the newest picture counts; older ones go straight back.
        pw_buffer* newest = nullptr;
        // With A, B and C waiting, A goes back when B is taken, B goes back when C is taken, and C
        // is left in `newest`.
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = next;
        }
        if (!newest) return;
        self->deliver(*newest->buffer);
        // Queued on whichever path deliver() returned, since a buffer that is kept is lost to the
        // producer.
        pw_stream_queue_buffer(self->stream, newest);
    }

    // Also while start() still waits to hear that the stream runs: a still screen's first
    // picture may be the only one for a long time.
    void deliver(const spa_buffer& buffer) {
        if (stopping || !negotiated || buffer.n_datas < 1) return;
        // BGRx and BGRA are packed, so the first plane has the whole picture.
        const spa_data& plane = buffer.datas[0];
        if (!plane.data || !plane.chunk || plane.chunk->size == 0 || (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            return;  // a cursor-only or empty update
        }
        if (format.format != SPA_VIDEO_FORMAT_BGRx && format.format != SPA_VIDEO_FORMAT_BGRA) return;
        const auto width = static_cast<std::int32_t>(format.size.width);
        const auto height = static_cast<std::int32_t>(format.size.height);
        // A producer may leave the stride at 0; rows are then taken as packed, so a width of 1920
        // gives 7680 bytes.
        const std::int32_t stride = plane.chunk->stride > 0 ? plane.chunk->stride : width * 4;
        // The last row must end inside the mapped memory: 1920 x 1080 with a stride of 7680 and no
        // offset needs 8,294,400 bytes. The sum is made in 64 bits so that it does not wrap.
        if (width < 2 || height < 2 || stride < width * 4 ||
            static_cast<std::uint64_t>(plane.chunk->offset) + static_cast<std::uint64_t>(stride) * height >
                plane.maxsize) {
            return;
        }
        // Read before the conversion, so that the presentation time and the pacing do not depend
        // on how long converting takes.
        const auto now = Clock::now();
        auto* pixels = static_cast<std::uint8_t*>(plane.data) + plane.chunk->offset;
        // Points into the mapped buffer, so it is good only until process() queues that buffer
        // again.
        auto picture = transport::PixelBuffer::wrap(transport::PixelBuffer::Format::bgra, width, height,
                                                    {transport::PixelBuffer::Plane{pixels, stride}, {}, {}}, nullptr);
        auto frame = convertCapturedPicture(picture, static_cast<std::int32_t>(configuration.width),
                                            static_cast<std::int32_t>(configuration.height), fullSize);
        // An empty frame counts as a failed conversion and ends the stream, rather than skipping
        // one picture.
        if (frame.width() == 0) {
            report(CaptureStopCode::fatal, "the picture cannot be converted");
            return;
        }
        CaptureSample sample;
        sample.imageBuffer = std::move(frame);
        sample.presentationTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        sample.complete = true;
        sample.callbackTime = steadyMilliseconds();
        // At 30 frames a second the next turn is 33.3 ms after a send: a picture at 10 ms is held,
        // one at 40 ms goes straight out.
        if (now < nextAllowed && canHoldEarly()) {
            holdEarly(std::move(sample));
            return;
        }
        // This picture is newer than one still waiting, which must not follow it. The timer may
        // still fire and then finds nothing.
        early.reset();
        send(std::move(sample), now);
    }

    void send(CaptureSample sample, Clock::time_point now) {
        // A rate of 0 or less counts as 1, which also avoids dividing by zero; 60 gives 16,666,666
        // ns.
        const auto interval =
            std::chrono::nanoseconds(1'000'000'000LL / std::max<std::int64_t>(1, configuration.framesPerSecond));
        // Counted from this send and not from the last turn, so a quiet spell does not allow a
        // burst afterwards.
        nextAllowed = now + interval;
        delivered = true;
        if (onSample) onSample(std::move(sample));
    }

    // Without a timer an early picture goes out at once.
    bool canHoldEarly() {
        // Made for the first early picture and then reused; if that fails, the next early picture
        // tries again.
        if (!earlyTimer) earlyTimer = pw_loop_add_timer(pw_thread_loop_get_loop(loop), &Resources::earlyDue, this);
        return earlyTimer != nullptr;
    }

    // Keeps `sample` until its turn, in place of one already waiting.
    void holdEarly(CaptureSample sample) {
        const bool waiting = early.has_value();
        early = std::move(sample);
        if (waiting) return;  // the timer is already set for this turn
        // The clock is read anew because the conversion used up part of the wait. If the turn has
        // passed by now, the negative wait becomes 1 ns.
        fireOnceAfter(pw_thread_loop_get_loop(loop), earlyTimer, nextAllowed - Clock::now());
    }

    static void earlyDue(void* data, std::uint64_t) {
        auto* self = static_cast<Resources*>(data);
        if (!self->early || self->stopping) return;
        auto sample = std::move(*self->early);
        // Moving the value out leaves the optional engaged. Without the reset, holdEarly() would
        // believe a picture was waiting and not set the timer for the next one.
        self->early.reset();
        self->send(std::move(sample), Clock::now());
    }
};

PipeWireScreenStream::PipeWireScreenStream(PipeWireSource source, ScreenStreamConfiguration configuration,
                                           SampleHandler onSample, StopHandler onStop,
                                           std::chrono::milliseconds firstPictureTimeout)
    : source_(source),
      configuration_(configuration),
      onSample_(std::move(onSample)),
      onStop_(std::move(onStop)),
      firstPictureTimeout_(firstPictureTimeout) {}

PipeWireScreenStream::~PipeWireScreenStream() {
    stop();
    // Still set only when start() never came to connect, as start() clears it on handing it over.
    if (source_.remoteFd >= 0) close(source_.remoteFd);
}

// Holds lock_ throughout, so a stop() on another thread waits for the outcome. `r` reaches
// resources_ only on success; when something throws, its destructor takes down what was made so
// far.
void PipeWireScreenStream::start() {
    std::lock_guard guard(lock_);
    if (started_ || stopped_) return;
    initialisePipeWire();

    auto r = std::make_shared<Resources>();
    r->configuration = configuration_;
    r->onSample = onSample_;
    r->onStop = onStop_;
    r->firstPictureTimeout = firstPictureTimeout_;
    r->coreEvents.version = PW_VERSION_CORE_EVENTS;
    r->coreEvents.error = &Resources::coreError;
    r->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    r->streamEvents.state_changed = &Resources::stateChanged;
    r->streamEvents.param_changed = &Resources::paramChanged;
    r->streamEvents.process = &Resources::process;

    r->loop = pw_thread_loop_new("velto-screen", nullptr);
    if (!r->loop) throw CaptureStreamError(CaptureStopCode::fatal, "no PipeWire loop");
    r->context = pw_context_new(pw_thread_loop_get_loop(r->loop), nullptr, 0);
    if (!r->context) throw CaptureStreamError(CaptureStopCode::fatal, "no PipeWire context");
    if (pw_thread_loop_start(r->loop) < 0) throw CaptureStreamError(CaptureStopCode::fatal, "no PipeWire thread");

    // From here until the wait below, no callback can run, so listeners and fields are set up
    // without racing the loop thread.
    pw_thread_loop_lock(r->loop);
    // Declared after `r`, so a throw unlocks before destroy() runs; stopping the loop with this
    // lock still held would never finish.
    struct Unlock {
        pw_thread_loop* loop;
        ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{r->loop};

    if (source_.remoteFd >= 0) {
        r->core = pw_context_connect_fd(r->context, source_.remoteFd, nullptr, 0);
        // Cleared even when connecting failed, since PipeWire closes the descriptor then too. A
        // second close could hit a descriptor that other code has opened since.
        source_.remoteFd = -1;  // the connection owns it now
    } else {
        r->core = pw_context_connect(r->context, nullptr, 0);
    }
    if (!r->core) throw CaptureStreamError(CaptureStopCode::connectionLost, "PipeWire cannot be reached");
    pw_core_add_listener(r->core, &r->coreListener, &r->coreEvents, r.get());

    r->stream = pw_stream_new(r->core, "Morrowglint screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!r->stream) throw CaptureStreamError(CaptureStopCode::fatal, "no PipeWire stream");
    pw_stream_add_listener(r->stream, &r->streamListener, &r->streamEvents, r.get());

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_pod_frame frame{};
    // Only the preferred size: the producer may choose another within the range, and deliver()
    // converts it.
    spa_rectangle defaultSize{static_cast<std::uint32_t>(configuration_.width),
                              static_cast<std::uint32_t>(configuration_.height)};
    spa_rectangle minimumSize{1, 1};
    spa_rectangle maximumSize{16384, 16384};
    // A rate of 0/1 stands for a variable one, with pictures coming when there is something new.
    spa_fraction anyRate{0, 1};
    spa_fraction maximumRate{static_cast<std::uint32_t>(std::max<std::int64_t>(1, configuration_.framesPerSecond)), 1};
    spa_fraction slowestRate{0, 1};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    // A choice lists its default first and then what is allowed, which is why BGRx stands twice.
    // The ranges give default, minimum and maximum, and the last 0 ends the list.
    spa_pod_builder_add(&builder,                                                                        //
                        SPA_FORMAT_mediaType, "I", SPA_MEDIA_TYPE_video,                                 //
                        SPA_FORMAT_mediaSubtype, "I", SPA_MEDIA_SUBTYPE_raw,                             //
                        SPA_FORMAT_VIDEO_format, "?eI", 3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,  //
                        SPA_VIDEO_FORMAT_BGRA,                                                           //
                        SPA_FORMAT_VIDEO_size, "?rR", 3, &defaultSize, &minimumSize, &maximumSize,       //
                        SPA_FORMAT_VIDEO_framerate, "F", &anyRate,                                       //
                        SPA_FORMAT_VIDEO_maxFramerate, "?rF", 3, &maximumRate, &slowestRate, &maximumRate, 0);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
    // MAP_BUFFERS has PipeWire map shared memory, without which deliver() would find no
    // plane.data. Without RT_PROCESS, process() runs on the loop thread and can share state with
    // the other callbacks.
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    // Success means only that the request was made; the outcome arrives through stateChanged().
    if (pw_stream_connect(r->stream, PW_DIRECTION_INPUT, source_.nodeId, flags, params, 1) < 0) {
        throw CaptureStreamError(CaptureStopCode::displayGone, "the screen's PipeWire node cannot be reached");
    }

    timespec deadline{};
    // One absolute deadline, so that wake-ups for states in between do not start the wait afresh.
    pw_thread_loop_get_time(r->loop, &deadline, static_cast<std::int64_t>(startTimeoutSeconds) * SPA_NSEC_PER_SEC);
    while (r->state != PW_STREAM_STATE_STREAMING) {
        if (r->state == PW_STREAM_STATE_ERROR || !r->failure.empty()) {
            throw CaptureStreamError(CaptureStopCode::displayGone, "the screen stream failed: " + r->failure);
        }
        // Releases the loop's lock while waiting, which lets the callbacks run, and has it again
        // on return.
        if (pw_thread_loop_timed_wait_full(r->loop, &deadline) != 0) {
            throw CaptureStreamError(CaptureStopCode::fatal, "the screen stream did not start");
        }
    }
    // The lock has been held since `state` was last checked, so no callback runs between that
    // check and this switch from throwing to reporting.
    r->running = true;
    // A picture may have come while start() waited. Otherwise its time counts from here, not from
    // the call.
    if (!r->delivered) {
        r->firstPictureTimer =
            pw_loop_add_timer(pw_thread_loop_get_loop(r->loop), &Resources::firstPictureDue, r.get());
        if (r->firstPictureTimer)
            fireOnceAfter(pw_thread_loop_get_loop(r->loop), r->firstPictureTimer, firstPictureTimeout_);
    }
    resources_ = std::move(r);
    started_ = true;
}

// Of several callers only one gets the resources. lock_ is released before destroy() waits for the
// loop thread, because a handler on that thread may itself be calling stop() and would block on
// it.
void PipeWireScreenStream::stop() {
    std::shared_ptr<Resources> resources;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        resources = std::move(resources_);
    }
    if (!resources) return;
    resources->stopping = true;
    if (pw_thread_loop_in_thread(resources->loop)) {
        // Stopped from its own handler: the loop cannot be ended from inside.
        std::thread([resources] { resources->destroy(); }).detach();
        return;
    }
    resources->destroy();
}

}  // namespace velto::host
