/*
 * Cleans a name in stages: whitespace and invisible characters are collapsed first, then the text
 * is split into grapheme clusters, each cluster is trimmed, and clusters are kept while the total
 * limits allow. Collapsing comes first so that dropped characters use up none of the limits.
 */
#include "VeltoCore/Pairing/DisplayName.h"

#include <cstddef>
#include <vector>

#include <unicode/uchar.h>

#include "VeltoCore/Support/UnicodeScalars.h"

namespace velto {

namespace {

constexpr char32_t zeroWidthNonJoiner = 0x200C;
constexpr char32_t zeroWidthJoiner = 0x200D;
constexpr char32_t ellipsis = 0x2026;

bool isJoiner(char32_t c) { return c == zeroWidthNonJoiner || c == zeroWidthJoiner; }

// Collapses whitespace runs to one space, drops control and format characters, and keeps a
// joiner only between two printable scalars.
std::vector<char32_t> collapse(const std::vector<char32_t>& input) {
    std::vector<char32_t> out;
    // Spaces and joiners wait here until a printable scalar follows, so trailing ones are never
    // written.
    bool pendingSpace = false;
    char32_t pendingJoiner = 0;
    for (char32_t c : input) {
        // Whitespace is tested before the control category because tabs and line breaks belong to
        // both; otherwise "a", tab, "b" would become "ab" instead of "a b".
        if (isUnicodeWhiteSpace(c)) {
            if (!out.empty()) pendingSpace = true;
            pendingJoiner = 0;
            continue;
        }
        auto category = u_charType(UChar32(c));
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

std::vector<char32_t> limitCharacter(const std::vector<char32_t>& character) {
    std::vector<char32_t> kept;
    std::size_t joiners = 0;
    std::size_t marks = 0;
    for (char32_t c : character) {
        // The fourth zero-width joiner ends the character, dropping all that follows it, while a
        // surplus mark below is skipped alone.
        if (c == zeroWidthJoiner && ++joiners > DisplayName::maxJoinersPerCharacter) break;
        if (isNonspacingOrEnclosingMark(c)) {
            if (++marks > DisplayName::maxMarksPerCharacter) continue;
        }
        kept.push_back(c);
    }
    return kept;
}

}  // namespace

std::string DisplayName::sanitized(std::string_view name, std::string_view fallback) {
    // One character more than is kept tells whether the name was cut.
    auto allCharacters = graphemeClusters(collapse(unicodeScalars(name)), maxLength + 1);
    bool cut = allCharacters.size() > maxLength;
    if (cut) allCharacters.resize(maxLength);

    std::vector<std::vector<char32_t>> kept;
    std::size_t scalars = 0;
    for (const auto& character : allCharacters) {
        auto cleaned = limitCharacter(character);
        // A character that would pass the scalar limit is dropped whole, never split.
        if (scalars + cleaned.size() > maxScalars) {
            cut = true;
            break;
        }
        scalars += cleaned.size();
        kept.push_back(std::move(cleaned));
    }
    // A cut name ends in an ellipsis, within the same bounds, so that nobody takes it for whole.
    if (cut) {
        // Makes room for the ellipsis: a name of 60 simple characters was cut to 48, so one more
        // goes and 47 plus the ellipsis make 48.
        while (!kept.empty() && (kept.size() + 1 > maxLength || scalars + 1 > maxScalars)) {
            scalars -= kept.back().size();
            kept.pop_back();
        }
    }
    // Cutting between characters can leave a joiner or a space at the end, so both are stripped
    // before the ellipsis is added.
    std::vector<char32_t> result;
    for (const auto& character : kept) result.insert(result.end(), character.begin(), character.end());
    while (!result.empty() && isJoiner(result.back())) result.pop_back();
    while (!result.empty() && isHorizontalSpace(result.back())) result.pop_back();
    std::size_t first = 0;
    while (first < result.size() && isHorizontalSpace(result[first])) ++first;

    if (first == result.size()) return std::string(fallback);
    if (cut) result.push_back(ellipsis);
    return utf8String(std::vector<char32_t>(result.begin() + std::ptrdiff_t(first), result.end()));
}

}  // namespace velto
