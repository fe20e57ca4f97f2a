#pragma once

#include <cstdint>

namespace velto {

// Bitrate bounds of the screen video, in bits per second: every encoding of the video sender,
// and the connection's bandwidth estimate. Applied unchanged; no relation between the fields is
// checked.
struct ScreenBitrateCaps {
    std::int64_t encodingMinBps;
    std::int64_t encodingMaxBps;
    std::int64_t bweMinBps;
    std::int64_t bweStartBps;
    std::int64_t bweMaxBps;

    static const ScreenBitrateCaps lan;
    static const ScreenBitrateCaps internet;

    friend bool operator==(const ScreenBitrateCaps&, const ScreenBitrateCaps&) = default;
};

inline constexpr ScreenBitrateCaps ScreenBitrateCaps::lan{
    .encodingMinBps = 2'000'000,
    .encodingMaxBps = 20'000'000,
    .bweMinBps = 2'000'000,
    .bweStartBps = 10'000'000,
    .bweMaxBps = 30'000'000,
};

inline constexpr ScreenBitrateCaps ScreenBitrateCaps::internet{
    .encodingMinBps = 500'000,
    .encodingMaxBps = 8'000'000,
    .bweMinBps = 300'000,
    .bweStartBps = 2'000'000,
    .bweMaxBps = 12'000'000,
};

}  // namespace velto
