#include <gtest/gtest.h>

#include "VeltoCore/Support/PeerText.h"

namespace velto {
namespace {

TEST(PeerTextExcerpt, RemovesControlsAndCutsAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"hello", 40, "hello"},
        {"", 40, ""},
        {"abcdef", 3, "abc\u2026"},
        {"abc", 3, "abc"},
        {"line\nforged\r\tentry\x1b[31m", 40, "lineforgedentry[31m"},
        {"del\x7f and c1 \xc2\x85 gone", 40, "del and c1  gone"},
        {"sep\u2028ara\u2029tors", 40, "separators"},
        {"bidi \u202euoy\u202c \u2066iso\u2069 \u200fmark", 40, "bidi uoy iso mark"},
        // Multi-byte characters count once and are never split.
        {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
        {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
        // Invalid UTF-8 becomes the replacement character.
        {"a\xff"
         "b\xc3",
         40, "a\ufffdb\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(peerTextExcerpt(c.text, c.max), c.expected) << c.text;
}

TEST(PeerTextExcerpt, StaysShortForHugeOrHostileText) {
    const std::string huge(64 * 1024, 'x');
    EXPECT_EQ(peerTextExcerpt(huge), std::string(peerTextExcerptCharacters, 'x') + "\u2026");

    // Nothing but control characters: the scan stops early instead of reading all of them.
    std::string controls(1024 * 1024, '\n');
    controls += "tail";
    EXPECT_EQ(peerTextExcerpt(controls), "\u2026");
}

}  // namespace
}  // namespace velto
