/*
 * Keeps one process-wide listener behind a mutex, with an atomic flag that lets publishers return
 * early while nobody listens.
 */
#include "VeltoTransport/Media/ScreenFrameTrace.h"

#include <atomic>
#include <mutex>

namespace velto::transport {
namespace {

std::mutex& frameListenerLock() {
    static std::mutex lock;
    return lock;
}

ScreenFrameTrace::Listener& frameListener() {
    static ScreenFrameTrace::Listener current;
    return current;
}

// Read on every frame; the lock is taken only while someone listens.
std::atomic<bool>& frameListening() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void ScreenFrameTrace::setListener(Listener replacement) {
    std::lock_guard guard(frameListenerLock());
    frameListening() = static_cast<bool>(replacement);
    frameListener() = std::move(replacement);
}

void ScreenFrameTrace::publish(Event event, std::int64_t stampUs) {
    // Relaxed order is enough: the flag is only a hint, and the listener is checked again under
    // the lock.
    if (!frameListening().load(std::memory_order_relaxed)) return;
    std::lock_guard guard(frameListenerLock());
    // Runs with the lock held, so a listener must not call `publish` or `setListener` itself.
    if (frameListener()) frameListener()(event, stampUs);
}

}  // namespace velto::transport
