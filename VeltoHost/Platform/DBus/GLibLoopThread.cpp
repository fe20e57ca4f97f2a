/*
 * Runs a private GLib context and loop on one thread, from start, which blocks until the set-up
 * ran, to stop, which the destructor also calls.
 */
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"

#include <glib.h>

#include <future>

namespace velto::host {

GLibLoopThread::GLibLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

GLibLoopThread::~GLibLoopThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GLibLoopThread::start(std::function<void()> setUp, std::function<void()> tearDown, std::shared_ptr<void> owner) {
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready can be captured by reference because start does not return before the promise is set.
    thread_ = std::thread([this, &ready, setUp = std::move(setUp), tearDown = std::move(tearDown),
                           owner = std::move(owner)] {
        g_main_context_push_thread_default(context_);
        if (setUp) setUp();
        ready.set_value();
        g_main_loop_run(loop_);
        if (tearDown) tearDown();
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

void GLibLoopThread::stop() {
    if (!thread_.joinable()) return;
    // The thread owns the context once it is pushed, so a quit sent from outside waits in the
    // queue and is not lost if the loop is not running yet.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace velto::host
