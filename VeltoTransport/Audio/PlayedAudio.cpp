/*
 * Passes played audio to at most one listener, under a single lock that covers both replacing and
 * calling it, so a listener must not call setListener or publish itself.
 */
#include "VeltoTransport/Audio/PlayedAudio.h"

#include <mutex>

namespace velto::transport {
namespace {

std::mutex& listenerLock() {
    static std::mutex lock;
    return lock;
}

PlayedAudio::Listener& listener() {
    static PlayedAudio::Listener current;
    return current;
}

}  // namespace

void PlayedAudio::setListener(Listener replacement) {
    std::lock_guard guard(listenerLock());
    listener() = std::move(replacement);
}

void PlayedAudio::publish(std::span<const std::int16_t> interleavedStereo) {
    std::lock_guard guard(listenerLock());
    if (listener()) listener()(interleavedStereo);
}

}  // namespace velto::transport
