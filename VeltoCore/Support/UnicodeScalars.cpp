/*
 * Decodes UTF-8 into scalars and encodes it back, groups scalars into user-perceived characters,
 * and classifies single scalars. ICU supplies the decoding, the break rules and the character
 * properties; the ASCII lowercasing works on plain bytes without it.
 */
#include "VeltoCore/Support/UnicodeScalars.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto {

std::vector<char32_t> unicodeScalars(std::string_view text) {
    std::vector<char32_t> scalars;
    scalars.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves `i` on by at least one byte, also over ill-formed input, so the loop ends. Such
        // input gives a negative `c`.
        U8_NEXT(bytes, i, length, c);
        scalars.push_back(c < 0 ? char32_t(0xFFFD) : char32_t(c));
    }
    return scalars;
}

std::vector<std::vector<char32_t>> graphemeClusters(const std::vector<char32_t>& scalars, std::size_t maxCount) {
    std::vector<std::vector<char32_t>> result;
    if (maxCount == 0) return result;
    icu::UnicodeString text;
    // ICU's text is UTF-16, so the break positions below count code units and cannot index
    // `scalars`.
    for (char32_t c : scalars) text.append(UChar32(c));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break data each scalar stands alone; the limits still hold.
        for (char32_t c : scalars) {
            if (result.size() == maxCount) break;
            result.push_back({c});
        }
        return result;
    }
    breaks->setText(text);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE && result.size() < maxCount;
         start = end, end = breaks->next()) {
        std::vector<char32_t> character;
        for (std::int32_t i = start; i < end;) {
            UChar32 c = text.char32At(i);
            character.push_back(char32_t(c));
            // A scalar above U+FFFF takes two code units: U+1F600 is appended once and moves `i`
            // by 2.
            i += U16_LENGTH(c);
        }
        result.push_back(std::move(character));
    }
    return result;
}

std::string asciiLowercased(std::string text) {
    for (auto& c : text) {
        // Independent of the locale. Bytes of multi-byte UTF-8 sequences lie outside A to Z, so
        // they pass through intact.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

std::string utf8String(const std::vector<char32_t>& scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        std::uint8_t buffer[U8_MAX_LENGTH];
        std::int32_t length = 0;
        // This macro checks neither the scalar nor the space; the buffer holds the longest
        // sequence, four bytes. U+00E9 becomes the two bytes C3 A9, so the reserved size is only a
        // lower bound.
        U8_APPEND_UNSAFE(buffer, length, UChar32(c));
        out.append(reinterpret_cast<const char*>(buffer), std::size_t(length));
    }
    return out;
}

bool isUnicodeWhiteSpace(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_WHITE_SPACE); }

// Includes invisible characters that can be part of ordinary text, such as the zero width joiner
// U+200D.
bool isControlOrFormat(char32_t scalar) {
    auto category = u_charType(UChar32(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// Spacing combining marks (Mc) do not count.
bool isNonspacingOrEnclosingMark(char32_t scalar) {
    auto category = u_charType(UChar32(scalar));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK;
}

// The tab is a control character by category, so it is named separately. A no-break space counts;
// a line feed does not.
bool isHorizontalSpace(char32_t scalar) {
    return scalar == U'\t' || u_charType(UChar32(scalar)) == U_SPACE_SEPARATOR;
}

}  // namespace velto
