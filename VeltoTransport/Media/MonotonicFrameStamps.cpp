#include "VeltoTransport/Media/MonotonicFrameStamps.h"

namespace velto::transport {

std::int64_t MonotonicFrameStamps::stamp(std::int64_t timeStampNs, std::int64_t nowNs) {
    std::int64_t stamp = 0;
    const bool overflow = __builtin_add_overflow(timeStampNs, offset_, &stamp);
    if (overflow || stamp > nowNs || stamp < nowNs - maxLag.count()) {
        // Another clock, or a capture that started over: from here on its times count from now.
        if (__builtin_sub_overflow(nowNs, timeStampNs, &offset_)) offset_ = 0;
        stamp = nowNs;
    }
    return after(stamp);
}

std::int64_t MonotonicFrameStamps::repeat(std::int64_t nowNs) { return after(nowNs); }

std::int64_t MonotonicFrameStamps::after(std::int64_t stamp) {
    if (last_ && stamp < *last_ + minStep.count()) stamp = *last_ + minStep.count();
    last_ = stamp;
    return stamp;
}

}  // namespace velto::transport
