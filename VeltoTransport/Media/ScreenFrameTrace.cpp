#include "VeltoTransport/Media/ScreenFrameTrace.h"

#include <atomic>
#include <mutex>

namespace velto::transport {
namespace {

std::mutex& listenerLock() {
    static std::mutex lock;
    return lock;
}

ScreenFrameTrace::Listener& listener() {
    static ScreenFrameTrace::Listener current;
    return current;
}

// Read on every frame; the lock is taken only while someone listens.
std::atomic<bool>& listening() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void ScreenFrameTrace::setListener(Listener replacement) {
    std::lock_guard guard(listenerLock());
    listening() = static_cast<bool>(replacement);
    listener() = std::move(replacement);
}

void ScreenFrameTrace::publish(Event event, std::int64_t stampUs) {
    if (!listening().load(std::memory_order_relaxed)) return;
    std::lock_guard guard(listenerLock());
    if (listener()) listener()(event, stampUs);
}

}  // namespace velto::transport
