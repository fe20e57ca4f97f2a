#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;

namespace velto::host {

class PulseAudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connected PulseAudio context on a threaded main loop of its own. Callbacks of streams and
// subscriptions made on it run on the loop's thread, with the loop's lock held.
class PulseAudioConnection {
public:
    static constexpr std::chrono::seconds connectTimeout{5};

    // Connects to the default server ($PULSE_SERVER or the session's); throws PulseAudioError.
    explicit PulseAudioConnection(const std::string& clientName);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Runs `body` with the loop's lock held (never from the loop's own thread).
    void locked(const std::function<void()>& body);
    // With the lock held: waits until `done` holds, a signal arriving for each change; false
    // when `timeout` passed first.
    bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // With the lock held: wakes waitLocked.
    void signal();

private:
    void close();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace velto::host
