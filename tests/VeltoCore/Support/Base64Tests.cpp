/*
 * Checks Base64 encoding against known texts, round trips of growing length, and the refusal of
 * input that is not in canonical form.
 */
#include "VeltoCore/Support/Base64.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64Encode(bytesOf("")), "");
    EXPECT_EQ(base64Encode(bytesOf("f")), "Zg==");
    EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(bytesOf("foo")), "Zm9v");
    // The bits split into 62, 63 and 60, which reaches both symbols of the standard alphabet: "+",
    // "/" and "8".
    EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes bytes;
    for (int n = 0; n < 70; ++n) {
        auto decoded = base64Decode(base64Encode(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        // Grows after the check, so n is the length tested, from 0 to 69.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// "Zh==" and "Zm9=" are well padded but have unused low bits that are not zero.
TEST(Base64, RefusesAnythingButTheCanonicalForm) {
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                            "Zm9-", "Zm9_", "=Zm9", "Zg=a"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
    EXPECT_EQ(*base64Decode("Zm9v"), bytesOf("foo"));
}

}  // namespace
}  // namespace velto
