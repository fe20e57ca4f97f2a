/*
 * Checks how AvahiServiceAdvertiser cuts a DNS-SD instance name and TXT items down to their byte
 * limits. Both tests build UTF-8 text of a known length with repeated() and pass it to static
 * functions, so no advertiser object is needed. Whole strings are compared, which makes a split
 * character or a single byte too many show up as a mismatch.
 */
#include <gtest/gtest.h>

#include "VeltoHost/Platform/Avahi/AvahiServiceAdvertiser.h"

namespace velto::host {
namespace {

// The result has unit.size() * times bytes, so a three-byte unit taken 22 times gives 66; zero
// times gives an empty string.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

struct NameCase {
    std::string given;
    int attempt;
    std::string published;
};

TEST(AvahiServiceAdvertiser, InstanceNamesFitDNSSDAndAreCutBetweenCharacters) {
    // In the last row 40 two-byte characters make 80 bytes; 31 of them take 62, and a 32nd would
    // end at byte 64, past the limit of 63.
    const std::vector<NameCase> cases{
        {"Desk", 1, "Desk"},
        {"Desk", 2, "Desk #2"},
        {repeated("a", 63), 1, repeated("a", 63)},
        {repeated("a", 64), 1, repeated("a", 63)},
        // 21 three-byte characters fill 63 bytes; the 22nd goes.
        {repeated("€", 22), 1, repeated("€", 21)},
        // With " #12" 59 bytes are left: 19 three-byte characters, never a cut one.
        {repeated("€", 22), 12, repeated("€", 19) + " #12"},
        {repeated("é", 40), 1, repeated("é", 31)},
    };
    for (const auto& row : cases) {
        auto name = AvahiServiceAdvertiser::instanceName(row.given, row.attempt);
        EXPECT_EQ(name, row.published) << row.given << " attempt " << row.attempt;
        EXPECT_LE(name.size(), AvahiServiceAdvertiser::maxInstanceNameBytes);
    }
}

TEST(AvahiServiceAdvertiser, TXTItemsHoldAtMost255BytesCutBetweenCharacters) {
    std::string id(32, 'a');
    auto items = AvahiServiceAdvertiser::txtItems({{"id", id}, {"name", repeated("€", 100)}, {"v", "2"}});
    // "name=" leaves 250 bytes: 83 three-byte characters.
    EXPECT_EQ(items, (std::vector<std::string>{"id=" + id, "name=" + repeated("€", 83), "v=2"}));
    // The limit covers key, equals sign and value: 5 + 250 is exactly 255 and stays whole, while
    // the 251 below lose one byte.
    items = AvahiServiceAdvertiser::txtItems({{"name", repeated("x", 250)}});
    EXPECT_EQ(items, (std::vector<std::string>{"name=" + repeated("x", 250)}));
    items = AvahiServiceAdvertiser::txtItems({{"name", repeated("x", 251)}});
    EXPECT_EQ(items, (std::vector<std::string>{"name=" + repeated("x", 250)}));
}

}  // namespace
}  // namespace velto::host
