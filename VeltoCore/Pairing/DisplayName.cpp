#include "VeltoCore/Pairing/DisplayName.h"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto {

namespace {

constexpr UChar32 zeroWidthNonJoiner = 0x200C;
constexpr UChar32 zeroWidthJoiner = 0x200D;

bool isJoiner(UChar32 c) { return c == zeroWidthNonJoiner || c == zeroWidthJoiner; }

std::vector<UChar32> scalarsOf(std::string_view text) {
    std::vector<UChar32> scalars;
    scalars.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        scalars.push_back(c < 0 ? 0xFFFD : c);
    }
    return scalars;
}

// Collapses whitespace runs to one space, drops control and format characters, and keeps a
// joiner only between two printable scalars.
std::vector<UChar32> collapse(const std::vector<UChar32>& input) {
    std::vector<UChar32> out;
    bool pendingSpace = false;
    UChar32 pendingJoiner = 0;
    for (UChar32 c : input) {
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            if (!out.empty()) pendingSpace = true;
            pendingJoiner = 0;
            continue;
        }
        auto category = u_charType(c);
        if (category == U_CONTROL_CHAR) continue;
        if (category == U_FORMAT_CHAR) {
            if (isJoiner(c) && !out.empty() && !pendingSpace) pendingJoiner = c;
            continue;
        }
        if (pendingSpace) out.push_back(U' ');
        if (pendingJoiner != 0) out.push_back(pendingJoiner);
        out.push_back(c);
        pendingSpace = false;
        pendingJoiner = 0;
    }
    return out;
}

// Grapheme clusters of the text, each as its scalars.
std::vector<std::vector<UChar32>> characters(const std::vector<UChar32>& scalars) {
    icu::UnicodeString text;
    for (UChar32 c : scalars) text.append(c);
    std::vector<std::vector<UChar32>> result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break data each scalar stands alone; the limits still hold.
        for (UChar32 c : scalars) result.push_back({c});
        return result;
    }
    breaks->setText(text);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::vector<UChar32> character;
        for (std::int32_t i = start; i < end;) {
            UChar32 c = text.char32At(i);
            character.push_back(c);
            i += U16_LENGTH(c);
        }
        result.push_back(std::move(character));
    }
    return result;
}

std::vector<UChar32> limitCharacter(const std::vector<UChar32>& character) {
    std::vector<UChar32> kept;
    std::size_t joiners = 0;
    std::size_t marks = 0;
    for (UChar32 c : character) {
        if (c == zeroWidthJoiner && ++joiners > DisplayName::maxJoinersPerCharacter) break;
        auto category = u_charType(c);
        if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK) {
            if (++marks > DisplayName::maxMarksPerCharacter) continue;
        }
        kept.push_back(c);
    }
    return kept;
}

bool isTrimmedSpace(UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string DisplayName::sanitized(std::string_view name, std::string_view fallback) {
    auto allCharacters = characters(collapse(scalarsOf(name)));
    if (allCharacters.size() > maxLength) allCharacters.resize(maxLength);

    std::vector<UChar32> result;
    for (const auto& character : allCharacters) {
        auto cleaned = limitCharacter(character);
        if (result.size() + cleaned.size() > maxScalars) break;
        result.insert(result.end(), cleaned.begin(), cleaned.end());
    }
    while (!result.empty() && isJoiner(result.back())) result.pop_back();
    while (!result.empty() && isTrimmedSpace(result.back())) result.pop_back();
    std::size_t first = 0;
    while (first < result.size() && isTrimmedSpace(result[first])) ++first;

    if (first == result.size()) return std::string(fallback);
    std::string out;
    for (std::size_t i = first; i < result.size(); ++i) {
        // Every scalar here is a valid code point: ill-formed input became U+FFFD.
        std::uint8_t buffer[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, result[i]);
        out.append(reinterpret_cast<const char*>(buffer), std::size_t(length));
    }
    return out;
}

}  // namespace velto
