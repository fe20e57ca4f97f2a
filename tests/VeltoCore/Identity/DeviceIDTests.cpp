/*
 * Pins how a device identifier is parsed from text, derived from key bytes, carried in JSON and
 * compared. Text goes through make, which gives an empty result when it refuses; bytes go through
 * the constructor, which hashes them. The two routes must agree, so a derived identifier has to
 * parse back to an equal one.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "VeltoCore/Identity/DeviceID.h"

namespace velto {
namespace {

TEST(DeviceIDText, AcceptsOnlyThirtyTwoLowercaseHexDigits) {
    const std::string valid = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(DeviceID::make(valid));
    EXPECT_EQ(DeviceID::make(valid)->rawValue(), valid);
    EXPECT_EQ(DeviceID::make(valid)->description(), valid);

    struct Case {
        std::string text;
        const char* why;
    };
    // Length is counted in bytes: the two-byte character plus 30 digits makes 32, so that row can
    // fail on its content alone. The NUL row passes an explicit length of 32, because the string
    // would otherwise stop at the NUL with 16 characters.
    const Case refused[] = {
        {"", "empty"},
        {valid.substr(0, 31), "31 characters"},
        {valid + "0", "33 characters"},
        {"0123456789Abcdef0123456789abcdef", "one upper-case letter"},
        {"0123456789ABCDEF0123456789ABCDEF", "all upper case"},
        {"0123456789abcdef 123456789abcdef", "a space"},
        {"0123456789abcdeg0123456789abcdef", "a letter past f"},
        {"\xC3\xA9" "23456789abcdef0123456789abcdef", "32 UTF-8 bytes with a non-ASCII character"},
        {std::string("0123456789abcdef\0" "123456789abcdef", 32), "an embedded NUL"},
    };
    for (const auto& c : refused) EXPECT_FALSE(DeviceID::make(c.text)) << c.why;
}

TEST(DeviceIDDerivation, IsTheFirstHalfOfTheSHA256Digest) {
    // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb924 27ae41e4649b934ca495991b7852b855
    EXPECT_EQ(DeviceID(Bytes{}).rawValue(), "e3b0c44298fc1c149afbf4c8996fb924");
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223 b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(DeviceID(bytesOf("abc")).rawValue(), "ba7816bf8f01cfea414140de5dae2223");

    // The bytes merely have the shape of an uncompressed key; deriving an identifier hashes them
    // without needing a real curve point.
    Bytes key(65, 0x11);
    key[0] = 0x04;
    DeviceID derived(key);
    EXPECT_EQ(DeviceID::make(derived.rawValue()), derived);
}

TEST(DeviceIDJSON, IsAStringAndRefusesInvalidIdentifiers) {
    auto id = *DeviceID::make("e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(writeJSON(JSON{{"deviceID", id.toJSON()}}, JSONStyle::sortedKeys),
              R"({"deviceID":"e3b0c44298fc1c149afbf4c8996fb924"})");
    EXPECT_EQ(DeviceID::fromJSON(JSON("e3b0c44298fc1c149afbf4c8996fb924")), id);

    try {
        // Upper case is refused rather than folded, and the path handed in must come back in the
        // error.
        DeviceID::fromJSON(JSON("E3B0C44298FC1C149AFBF4C8996FB924"), {"hello", "deviceID"});
        FAIL() << "an upper-case identifier decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"hello", "deviceID"}));
    }
    try {
        DeviceID::fromJSON(JSON(42));
        FAIL() << "a number decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    }
}

TEST(DeviceIDValue, HashesAndOrdersByText) {
    auto a = *DeviceID::make("00000000000000000000000000000001");
    auto b = *DeviceID::make("0000000000000000000000000000000f");
    EXPECT_LT(a, b);
    EXPECT_NE(a, b);
    // The third element equals the first, so three insertions leave two entries.
    std::unordered_set<DeviceID> hashed{a, b, *DeviceID::make(a.rawValue())};
    EXPECT_EQ(hashed.size(), 2u);
    std::set<DeviceID> ordered{b, a};
    EXPECT_EQ(*ordered.begin(), a);
}

}  // namespace
}  // namespace velto
