#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velto {

// One streaming session's claim on keeping the display awake.
struct DisplaySleepToken {
    std::uint64_t id = 0;

    friend bool operator==(const DisplaySleepToken&, const DisplaySleepToken&) = default;
};

}  // namespace velto

template <>
struct std::hash<velto::DisplaySleepToken> {
    std::size_t operator()(const velto::DisplaySleepToken& token) const noexcept {
        return std::hash<std::uint64_t>{}(token.id);
    }
};
