/*
 * Opens a PulseAudio context on a threaded main loop and gives its users a lock, a bounded wait
 * and a wake-up. The constructor returns only once the context is ready; otherwise it tears
 * everything down and throws. Waiting works by condition: state callbacks and the timeout's timer
 * run on the loop's thread and call signal(), and waitLocked then looks at its predicate again.
 * Calls on the context from other threads go through locked().
 */
#include "VeltoHost/Platform/PulseAudio/PulseAudioConnection.h"

#include <pulse/pulseaudio.h>

namespace velto::host {

namespace {

struct TimeoutFlag {
    PulseAudioConnection* connection;
    bool fired = false;
};

void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* flag = static_cast<TimeoutFlag*>(userdata);
    flag->fired = true;
    flag->connection->signal();
}

}  // namespace

PulseAudioConnection::PulseAudioConnection(const std::string& clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw PulseAudioError("no PulseAudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName.c_str());
    if (!context_) {
        pa_threaded_mainloop_free(loop_);
        throw PulseAudioError("no PulseAudio context");
    }
    // Set before the loop starts, so no callback can run yet and the lock is not needed here.
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); }, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        throw PulseAudioError("the PulseAudio main loop does not start");
    }
    std::string failure;
    locked([&] {
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = pa_strerror(pa_context_errno(context_));
            return;
        }
        bool ready = waitLocked(
            [&] {
                auto state = pa_context_get_state(context_);
                // A failed or terminated context ends the wait too, so a refused connection is
                // reported at once instead of after the five seconds.
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            connectTimeout);
        if (!ready) failure = "the sound server does not answer";
        else if (pa_context_get_state(context_) != PA_CONTEXT_READY) failure = pa_strerror(pa_context_errno(context_));
    });
    if (!failure.empty()) {
        // The destructor does not run when a constructor throws, so the loop and context are
        // released here.
        close();
        throw PulseAudioError("cannot connect to the sound server: " + failure);
    }
}

PulseAudioConnection::~PulseAudioConnection() { close(); }

void PulseAudioConnection::close() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // The lock has to be given up before the stop, which waits for the loop's thread to end, and
    // that thread may need the lock to get there.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseAudioConnection::locked(const std::function<void()>& body) {
    pa_threaded_mainloop_lock(loop_);
    try {
        body();
    } catch (...) {
        pa_threaded_mainloop_unlock(loop_);
        throw;
    }
    pa_threaded_mainloop_unlock(loop_);
}

bool PulseAudioConnection::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    TimeoutFlag flag{this};
    auto* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC, onTimeout, &flag);
    bool ok = true;
    // The predicate is tested before the flag, so a condition that comes true together with the
    // timeout still counts as met. Waiting gives up the lock meanwhile, and a wake-up may concern
    // something else, hence the loop.
    while (!done()) {
        if (flag.fired) {
            ok = false;
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // The timer points at `flag` on this stack frame, so it must be gone before the return.
    if (timer) api->time_free(timer);
    return ok;
}

void PulseAudioConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

}  // namespace velto::host
