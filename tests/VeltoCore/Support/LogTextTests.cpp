#include <gtest/gtest.h>

#include "VeltoCore/Support/LogText.h"

namespace velto {
namespace {

TEST(LoggablePeerText, RemovesControlsAndBrokenBytesAndCutsAtACharacter) {
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    const Case cases[] = {
        {"user left", 128, "user left"},
        {"bye\r\nFAKE LOG LINE\t\x1b[31m", 128, "byeFAKE LOG LINE[31m"},
        {"a\x7f" "b\xc2\x85" "c", 128, "abc"},                 // DEL and the C1 next-line
        {"caf\xc3\xa9 \xe2\x9c\x93", 128, "caf\xc3\xa9 \xe2\x9c\x93"},  // kept whole
        {"x\xff\xc3y\xed\xa0\x80z", 128, "xyz"},               // stray, cut and surrogate bytes
        {"caf\xc3\xa9", 4, "caf"},                             // never half a character
        {"", 8, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(loggablePeerText(c.text, c.maxBytes), c.expected) << c.text;
}

}  // namespace
}  // namespace velto
