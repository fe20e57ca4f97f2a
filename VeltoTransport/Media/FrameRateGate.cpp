/*
 * Works as a token bucket: setting a rate only stores it, while filling the bucket and spending a
 * frame both happen when the next stamp is judged.
 */
#include "VeltoTransport/Media/FrameRateGate.h"

#include <algorithm>
#include <limits>

namespace velto::transport {

void FrameRateGate::setWantedRate(std::optional<double> framesPerSecond) {
    wanted_ = framesPerSecond;
}

bool FrameRateGate::admit(std::int64_t stampNs) {
    const auto sinceLast = last_ ? std::max<std::int64_t>(0, stampNs - *last_) : std::int64_t{0};
    last_ = stampNs;
    if (!wanted_) {
        frames_ = std::numeric_limits<double>::infinity();  // a first wish starts with a full bucket
        return true;
    }
    if (*wanted_ <= 0) return false;
    const double perNs = *wanted_ * slack / 1e9;
    // At 60 wanted, the bucket fills at 66 a second and holds 16.5; at 2 it would hold only 0.55,
    // so the floor of 1 is what lets a frame pass at all.
    const double capacity =
        std::max(1.0, perNs * static_cast<double>(std::chrono::nanoseconds(burst).count()));
    frames_ = std::min(capacity, frames_ + perNs * static_cast<double>(sinceLast));
    if (frames_ < 1) return false;
    frames_ -= 1;
    return true;
}

}  // namespace velto::transport
