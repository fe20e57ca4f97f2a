#pragma once
// Repeatable pixel noise for picture tests: the same start gives the same bytes on every run.

#include <cstdint>

namespace velto {

struct PictureNoise {
    std::uint32_t state = 1;
    std::uint8_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
};

}  // namespace velto
