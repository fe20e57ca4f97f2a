#include <gtest/gtest.h>

#include "VeltoCore/Pairing/DisplayName.h"

namespace velto {
namespace {

const std::string fallback = "Unnamed device";

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DisplayName, CleansPeerSuppliedNames) {
    const std::string zwj = "\u200D";
    const std::string zwnj = "\u200C";
    const std::string person = "\U0001F9D1";
    const std::string acute = "\u0301";
    struct Case {
        std::string input;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"Anna's iPad", "Anna's iPad"},
        {"  Anna\t\nPhone \u00A0\u2028 ", "Anna Phone"},
        {"A\u0007B", "AB"},
        {"A\u200BB", "AB"},
        {"\uFEFFA\u202EB\u2066C\u00AD", "ABC"},
        {zwj + "A", "A"},
        {"A " + zwj + "B", "A B"},
        {"A" + zwj, "A"},
        {"A" + zwj + " ", "A"},
        {"A" + zwnj + zwj + "B", "A" + zwj + "B"},
        {"A" + zwj + zwnj + "B", "A" + zwnj + "B"},
        {"e" + acute + acute + acute, "e" + acute + acute},
        {"e\u0903\u0903\u0903", "e\u0903\u0903\u0903"},  // spacing marks are not limited
        {repeat(person + zwj, 4) + person, repeat(person + zwj, 3) + person},
        // A cut name ends in an ellipsis, within 48 characters and 128 scalars.
        {repeat("x", 60), repeat("x", 47) + "\u2026"},
        {repeat("x", 48), repeat("x", 48)},
        {repeat("x", 48) + " ", repeat("x", 48)},
        {repeat("e" + acute + acute, 48), repeat("e" + acute + acute, 42) + "\u2026"},
        {repeat("x", 46) + "  yz", repeat("x", 46) + "\u2026"},
        {"Ana's iPad Pro in the upstairs study that the whole family shares",
         "Ana's iPad Pro in the upstairs study that the w\u2026"},
        {"", fallback},
        {" \t\r\n\u3000", fallback},
        {"\u0001\u200B\u200D\uFEFF", fallback},
        {"bad \xFF byte", "bad \uFFFD byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayName::sanitized(c.input, fallback), c.expected) << c.input;
    }
}

TEST(DisplayName, ReturnsTheFallbackUnchanged) {
    EXPECT_EQ(DisplayName::sanitized("\n", "  raw\tfallback\u200B "), "  raw\tfallback\u200B ");
}

TEST(DisplayName, ScalarLimitStopsBeforeTheCharacterThatWouldCrossIt) {
    // 42 characters of three scalars make 126; a two-scalar 43rd fits, a three-scalar one does not.
    std::string base = repeat("e\u0301\u0301", 42);
    EXPECT_EQ(DisplayName::sanitized(base + "a\u0301", fallback), base + "a\u0301");
    EXPECT_EQ(DisplayName::sanitized(base + "a\u0301\u0301", fallback), base + "\u2026");
    // The ellipsis takes the place of what no longer fits: 43 characters of three scalars
    // keep 42 and the mark (127 scalars).
    EXPECT_EQ(DisplayName::sanitized(repeat("e\u0301\u0301", 43), fallback), base + "\u2026");
}

}  // namespace
}  // namespace velto
