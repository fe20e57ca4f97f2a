#include "VeltoCore/Support/PeerText.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/utf8.h>

namespace velto {

namespace {

bool isDropped(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
    if (c == 0x2028 || c == 0x2029) return true;            // line and paragraph separators
    if (c >= 0x202A && c <= 0x202E) return true;            // bidirectional embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;            // bidirectional isolates
    return c == 0x200E || c == 0x200F || c == 0x061C;       // direction marks
}

// Characters dropped on the way count too, so a text of nothing but control characters
// cannot make the scan read megabytes.
constexpr std::size_t scanFactor = 8;

}  // namespace

std::string peerTextExcerpt(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    out.reserve(std::min(text.size(), maxCharacters * 4) + 3);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    const std::size_t scanLimit = maxCharacters * scanFactor + 16;
    std::size_t kept = 0;
    std::size_t scanned = 0;
    std::int32_t i = 0;
    while (i < length) {
        if (kept == maxCharacters || scanned == scanLimit) {
            out += "\u2026";
            return out;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        ++scanned;
        if (c < 0) c = 0xFFFD;
        if (isDropped(c)) continue;
        char encoded[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(encoded, n, c);
        out.append(encoded, static_cast<std::size_t>(n));
        ++kept;
    }
    return out;
}

}  // namespace velto
