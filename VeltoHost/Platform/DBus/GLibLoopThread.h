#pragma once

#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace velto::host {

// A GLib main loop on a thread of its own, for bus signal subscriptions: signals arrive on the
// thread that subscribed, so subscribe in `setUp`.
class GLibLoopThread {
public:
    GLibLoopThread();
    ~GLibLoopThread();
    GLibLoopThread(const GLibLoopThread&) = delete;
    GLibLoopThread& operator=(const GLibLoopThread&) = delete;

    // Runs `setUp` on the new thread and returns once it ran; `tearDown` runs there after the
    // loop. The thread holds `owner` until it ends, so that a handler may drop the last other
    // reference to whatever owns this loop.
    void start(std::function<void()> setUp, std::function<void()> tearDown, std::shared_ptr<void> owner);
    // Ends the loop and waits for the thread; from the loop's own thread (a handler) the thread
    // finishes alone once the handler returned.
    void stop();
    // The loop's context: work handed to it with g_main_context_invoke runs on the thread.
    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace velto::host
