/*
 * Records the default sink's monitor and watches for a change of the default sink, each over a
 * PulseAudioConnection of its own. A stream opens its record stream in start(); from then on the
 * loop's thread copies each fragment and hands it to the output. Start and stop exclude each other
 * through a mutex, while the stream and the flags its callbacks read are guarded by the loop's
 * lock. A stream that has been stopped cannot be started again. The observer keeps the last sink
 * name and reports only a difference from it.
 */
#include "VeltoHost/Platform/PulseAudio/PulseAudioDisplayAudioBackend.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/PulseAudio/PulseAudioConnection.h"

namespace velto::host {

namespace {

// What the default sink's monitor plays: the record stream of one revision.
class PulseAudioDisplayAudioStream final : public DisplayAudioStream {
public:
    // 10 ms fragments keep the sound's delay low.
    static constexpr std::uint32_t fragmentBytes = 480 * 2 * sizeof(std::int16_t);

    explicit PulseAudioDisplayAudioStream(std::shared_ptr<DisplayAudioOutput> output) : output_(std::move(output)) {}
    ~PulseAudioDisplayAudioStream() override { close(); }

    boost::asio::awaitable<void> start() override {
        // open() may wait up to five seconds for the connection and as long again for the stream,
        // so it goes through runBlocking.
        auto blocking = runBlocking([this] { open(); });
        co_await std::move(blocking);
    }

    boost::asio::awaitable<void> stop() override {
        auto blocking2 = runBlocking([this] { close(); });
        co_await std::move(blocking2);
    }

private:
    void open() {
        std::lock_guard guard(lifecycle_);
        // A second start finds connection_ set and does nothing, and a start that arrives after
        // stop() finds closed_ set and opens nothing.
        if (connection_ || closed_) return;
        auto connection = std::make_unique<PulseAudioConnection>("Morrowglint system sound");
        std::string failure;
        connection->locked([&] {
            pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 2};
            stream_ = pa_stream_new(connection->context(), "system sound", &format, nullptr);
            if (!stream_) {
                failure = pa_strerror(pa_context_errno(connection->context()));
                return;
            }
            pa_stream_set_state_callback(stream_, onState, this);
            pa_stream_set_read_callback(stream_, onRead, this);
            pa_buffer_attr attributes{};
            // The largest value leaves the buffer's upper limit to the server.
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            // 480 frames of two 16-bit samples are 1920 bytes, and 480 / 48000 is 10 ms.
            attributes.fragsize = fragmentBytes;
            // ADJUST_LATENCY lets the server tune the source's latency to the fragment size. With
            // DONT_MOVE the stream stays on the monitor it was connected to, so it does not follow
            // a new default sink; DefaultSinkObservation is what reports that change.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            // onState signals through connection_, so it must be set before the connect can cause
            // a state change.
            connection_ = connection.get();
            if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
                failure = pa_strerror(pa_context_errno(connection->context()));
                return;
            }
            bool settled = connection->waitLocked(
                [&] {
                    auto state = pa_stream_get_state(stream_);
                    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                },
                PulseAudioConnection::connectTimeout);
            if (!settled) failure = "the sound server does not answer";
            else if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
                failure = pa_strerror(pa_context_errno(connection->context()));
            } else {
                // Set with the lock held. Until then onState reports nothing to the output,
                // because a failure to open reaches the caller as the exception below.
                ready_ = true;
            }
        });
        if (!failure.empty()) {
            // The stream is released while its connection still lives; the local pointer ends the
            // connection when the exception leaves. With connection_ null again, a later start may
            // retry.
            connection->locked([&] { releaseStream(); });
            connection_ = nullptr;
            throw PulseAudioError("the system sound cannot be recorded: " + failure);
        }
        owned_ = std::move(connection);
    }

    void close() {
        std::lock_guard guard(lifecycle_);
        // Set even when nothing is open, which is what stops a start that comes later.
        closed_ = true;
        if (!owned_) return;
        owned_->locked([&] {
            closing_ = true;
            releaseStream();
        });
        // Outside locked(), since the connection's close takes the lock itself and then waits for
        // the loop's thread. The output receives nothing more once this returns.
        owned_.reset();
        connection_ = nullptr;
    }

    // With the loop's lock held.
    void releaseStream() {
        if (!stream_) return;
        // The callbacks go first, so the disconnect's own state change does not come back to
        // onState.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseAudioDisplayAudioStream*>(userdata);
        // Signalled on each change, as open() may be waiting in waitLocked for this one.
        self->connection_->signal();
        auto state = pa_stream_get_state(stream);
        // Only a stream that had been ready and is not being closed reports an end, and failed_
        // limits that to once. The output is called on the loop's thread, with the lock held.
        if (self->ready_ && !self->closing_ && !self->failed_ && !PA_STREAM_IS_GOOD(state)) {
            self->failed_ = true;
            captureLog().error("the system sound stream ended");
            self->output_->streamFailed(std::make_exception_ptr(PulseAudioError("the system sound stream ended")));
        }
    }

    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseAudioDisplayAudioStream*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes mean that there is nothing to read, and nothing may be dropped then.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            auto buffer = std::make_shared<CapturedAudioBuffer>();
            buffer->samples.resize(bytes / sizeof(std::int16_t));
            // Null data with a byte count is a hole in the recording. Nothing is copied, but the
            // buffer keeps the hole's length, so the sound after it does not move forward in time.
            if (data) std::memcpy(buffer->samples.data(), data, buffer->samples.size() * sizeof(std::int16_t));
            // `data` is valid only until the drop, so the copy has to come before it.
            pa_stream_drop(stream);
            // Less than one sample for each channel is not passed on.
            if (buffer->samples.size() >= CapturedAudioBuffer::channels) self->output_->receive(std::move(buffer));
        }
    }

    std::shared_ptr<DisplayAudioOutput> output_;
    // Held for the whole of open() and close(), so a stop that arrives during a start waits for it
    // and then closes what it opened.
    std::mutex lifecycle_;
    std::unique_ptr<PulseAudioConnection> owned_;
    // Not owning. It is set while open() still holds the connection in a local pointer, before
    // owned_ takes it over.
    PulseAudioConnection* connection_ = nullptr;
    pa_stream* stream_ = nullptr;
    // ready_, closing_ and failed_ are used with the loop's lock held, closed_ with lifecycle_
    // held.
    bool ready_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool failed_ = false;
};

// Calls `onChange` whenever the server's default sink changes.
class DefaultSinkObservation final : public DisplayAudioApplicationsObservation {
public:
    // Does not throw when no server answers: connection_ stays null, the observation remains
    // silent for its lifetime, and no new attempt is made.
    explicit DefaultSinkObservation(std::function<void()> onChange) : onChange_(std::move(onChange)) {
        try {
            connection_ = std::make_unique<PulseAudioConnection>("Morrowglint sound observer");
        } catch (const PulseAudioError& e) {
            // A desktop without a sound server is a normal one: said once, and every session
            // then streams without sound.
            static std::atomic<bool> said{false};
            // The flag is shared by all observations, so the first failure is logged as a notice
            // and later ones as debug lines.
            auto line = std::string("default sink changes are not observed, and sessions have no sound while no sound "
                                    "server answers: ") + e.what();
            if (!said.exchange(true)) {
                captureLog().notice(line);
            } else {
                captureLog().debug(line);
            }
            return;
        }
        connection_->locked([&] {
            auto* context = connection_->context();
            pa_context_set_subscribe_callback(context, onEvent, this);
            pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
            // This first query sets the name that later ones are compared with. Giving up an
            // operation's handle does not cancel the operation.
            pa_operation_unref(pa_context_get_server_info(context, onServerInfo, this));
        });
    }

    ~DefaultSinkObservation() override {
        if (!connection_) return;
        // After this no event can reach an object that is being destroyed; the connection itself
        // is closed outside the lock.
        connection_->locked([&] { pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr); });
        connection_.reset();
    }

private:
    // The event tells only that something about the server changed, so the server is asked again
    // and onServerInfo decides whether it was the sink.
    static void onEvent(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
        pa_operation_unref(pa_context_get_server_info(context, onServerInfo, userdata));
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<DefaultSinkObservation*>(userdata);
        if (!info) return;
        std::string sink = info->default_sink_name ? info->default_sink_name : "";
        // The first answer only fills defaultSink_. With the answers "a", "a", "b", onChange_ runs
        // once, at "b", on the loop's thread with its lock held.
        bool changed = self->defaultSink_ && *self->defaultSink_ != sink;
        self->defaultSink_ = sink;
        if (changed && self->onChange_) self->onChange_();
    }

    std::function<void()> onChange_;
    std::unique_ptr<PulseAudioConnection> connection_;
    std::optional<std::string> defaultSink_;
};

}  // namespace

boost::asio::awaitable<std::unique_ptr<DisplayAudioStream>> PulseAudioDisplayAudioBackend::makeStream(
    std::shared_ptr<DisplayAudioOutput> output) {
    // Nothing is connected yet; that happens in the stream's start().
    co_return std::make_unique<PulseAudioDisplayAudioStream>(std::move(output));
}

std::unique_ptr<DisplayAudioApplicationsObservation> PulseAudioDisplayAudioBackend::observeApplications(
    std::function<void()> onChange) {
    return std::make_unique<DefaultSinkObservation>(std::move(onChange));
}

}  // namespace velto::host
