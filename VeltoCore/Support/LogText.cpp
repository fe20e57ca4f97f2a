/*
 * Filters text in one pass, checking each UTF-8 sequence before copying it whole, so the result is
 * well-formed and never exceeds maxBytes.
 */
#include "VeltoCore/Support/LogText.h"

namespace velto {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    // Limits for the second byte. The lead bytes below narrow them to refuse overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string loggablePeerText(std::string_view text, std::size_t maxBytes) {
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            // Skips one byte only: in C3 41 the C3 goes and "A" stays.
            ++i;
            continue;
        }
        auto lead = static_cast<unsigned char>(text[i]);
        bool control = (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
                       (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (!control) {
            // Stops rather than skips: at a limit of 4, "abc" followed by a two-byte character
            // gives "abc", even if a shorter one comes later.
            if (result.size() + length > maxBytes) break;
            result.append(text.substr(i, length));
        }
        i += length;
    }
    return result;
}

}  // namespace velto
