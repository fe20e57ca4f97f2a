/*
 * Validates, splits, cuts, normalises and orders UTF-8 names, using ICU for text beyond ASCII.
 * Finding character boundaries is the base: the byte cut and, beyond ASCII, the full stop test
 * read its offsets. The break iterator is state shared by the calls of one thread, so it is
 * attached to a text and detached again within one call.
 */
#include "VeltoCore/Files/FileNameText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>

#include <memory>

namespace velto::fileNameText {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// One break iterator per thread: creating one costs far more than using it.
icu::BreakIterator* characterBreaks() {
    // The lambda runs once per thread. If creation fails the pointer stays null, and
    // characterBoundaries falls back to single bytes.
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaks.get();
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, scalar = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, scalar = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, scalar = c & 0x07;
        } else {
            // Continuation bytes, C0, C1 and F5 upwards cannot begin a character.
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and the check keeps the reads
        // below in bounds.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 =
            // 233, U+00E9.
            scalar = scalar << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((length == 3 && scalar < 0x800) || (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) ||
            (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> result;
    auto* breaks = characterBreaks();
    // "a", CR, LF, "b" gives 0, 1, 3, 4; empty text gives just 0.
    if (isASCII(text) || breaks == nullptr) {
        // CR LF is the only pair of ASCII characters that forms one character.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
            result.push_back(i);
        }
        result.push_back(text.size());
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        // Without an ICU view of the text, all of it counts as one character.
        return {0, text.size()};
    }
    breaks->setText(ut, status);
    for (std::int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        result.push_back(static_cast<std::size_t>(at));
    }
    // Leave the shared iterator pointing at nothing before the text goes away.
    breaks->setText(icu::UnicodeString());
    utext_close(ut);
    // The last offset must be the text's size, because callers take the next offset as a
    // character's end.
    if (result.empty() || result.back() != text.size()) result.push_back(text.size());
    return result;
}

bool beginsWithFullStop(std::string_view text) {
    if (text.empty() || text[0] != '.') return false;
    if (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80) return true;
    auto boundaries = characterBoundaries(text);
    // A full stop followed by U+0301 has its next boundary at 3, so it is not a lone full stop.
    return boundaries.size() > 1 && boundaries[1] == 1;
}

std::string truncatedToBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    auto boundaries = characterBoundaries(text);
    // For "a", "e" and U+0301 the boundaries are 0, 1 and 4, so a limit of 3 keeps only "a".
    std::size_t keep = 0;
    for (auto at : boundaries) {
        if (at > maxBytes) break;
        keep = at;
    }
    return std::string(text.substr(0, keep));
}

std::string canonical(std::string_view text) {
    // Converting invalid UTF-8 would put replacement characters in it and could make different
    // names equal, so such text is returned as it is.
    if (isASCII(text) || !isValidUTF8(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    auto source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when handed a failed status, so it is cleared before the second
    // attempt.
    status = U_ZERO_ERROR;
    auto normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

int compareNames(std::string_view aKey, std::string_view a, std::string_view bKey, std::string_view b) {
    // UTF-8 byte order is scalar-value order.
    if (int c = aKey.compare(bKey); c != 0) return c < 0 ? -1 : 1;
    // Equivalent names with different bytes still get a fixed order; 0 needs both the keys and the
    // raw bytes to match.
    if (int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

}  // namespace velto::fileNameText
