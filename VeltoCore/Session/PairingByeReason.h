#pragma once

#include <string_view>

namespace velto {

// The bye reasons that end a pairing; the client recognises them by exact text.
struct PairingByeReason {
    static constexpr std::string_view attempts = "attempts";
    static constexpr std::string_view denied = "denied";
    static constexpr std::string_view timeout = "timeout";
};

}  // namespace velto
