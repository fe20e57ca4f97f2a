/*
 * Collects samples under a mutex and gives them out in whole blocks.
 */
#include "VeltoTransport/Audio/RecordedAudioBlocks.h"

namespace velto::transport {

std::vector<std::int16_t> RecordedAudioBlocks::append(std::span<const std::int16_t> samples) {
    std::lock_guard guard(mutex_);
    leftover_.insert(leftover_.end(), samples.begin(), samples.end());
    // Division rounds down to whole blocks: of 2000 waiting samples 1920 go out and 80 stay; below
    // 960 the result is empty.
    const std::size_t whole = leftover_.size() / samplesPerBlock * samplesPerBlock;
    std::vector<std::int16_t> blocks(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(whole));
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(whole));
    return blocks;
}

void RecordedAudioBlocks::flush() {
    std::lock_guard guard(mutex_);
    leftover_.clear();
}

std::size_t RecordedAudioBlocks::pending() const {
    std::lock_guard guard(mutex_);
    return leftover_.size();
}

}  // namespace velto::transport
