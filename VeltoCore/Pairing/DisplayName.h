#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// Turns a peer-supplied device name into a short, printable, single-line name.
struct DisplayName {
    static constexpr std::size_t maxLength = 48;  // extended grapheme clusters
    static constexpr std::size_t maxScalars = 128;
    static constexpr std::size_t maxJoinersPerCharacter = 3;
    static constexpr std::size_t maxMarksPerCharacter = 2;

    // Pure and never fails; `fallback` comes back unchanged when nothing printable is left.
    // Ill-formed UTF-8 is read as U+FFFD. A name longer than the limits ends in "\u2026" (one
    // character and one scalar of the limits).
    static std::string sanitized(std::string_view name, std::string_view fallback);
};

}  // namespace velto
