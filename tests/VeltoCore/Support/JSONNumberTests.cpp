/*
 * Holds the edges of number handling in JSON, in both directions. Documents are parsed first and
 * their members then read at a given unsigned width, so a range error comes from the read. In the
 * other direction json::number makes a JSON value from a double, or throws EncodingError when the
 * double is not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltoCore/Support/JSON.h"

namespace velto {
namespace {

TEST(JSONUnsignedReader, AcceptsTheWholeRangeAndRefusesOnePast) {
    // u64over is 2^64, one past the largest 64-bit value. The parse still has to succeed, since a
    // throw here would end the test before the reads.
    JSON doc = parseJSON(std::string_view(
        R"({"u64max":18446744073709551615,"u64over":18446744073709551616,"neg":-1,"u32max":4294967295,)"
        R"("u32over":4294967296,"u16max":65535,"u16over":65536,"whole":7.0,"frac":7.5,"text":"7"})"));
    JSONObjectReader r(doc);
    EXPECT_EQ(r.uint64("u64max"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.uint32("u32max"), 4294967295u);
    EXPECT_EQ(r.uint16("u16max"), 65535u);
    // 7.0 has no fractional part and reads as 7, while 7.5 below is corrupted data and the string
    // "7" a type mismatch.
    EXPECT_EQ(r.uint16("whole"), 7u);

    struct Case {
        std::function<void()> read;
        DecodingError::Kind kind;
    };
    std::vector<Case> cases = {
        {[&] { r.uint64("u64over"); }, DecodingError::Kind::dataCorrupted},
        {[&] { r.uint64("neg"); }, DecodingError::Kind::dataCorrupted},
        {[&] { r.uint32("u32over"); }, DecodingError::Kind::dataCorrupted},
        {[&] { r.uint16("u16over"); }, DecodingError::Kind::dataCorrupted},
        {[&] { r.uint16("frac"); }, DecodingError::Kind::dataCorrupted},
        {[&] { r.uint16("text"); }, DecodingError::Kind::typeMismatch},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i].read();
            ADD_FAILURE() << "case " << i << " did not fail";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), cases[i].kind) << "case " << i;
        }
    }
}

TEST(JSONNumberWriter, WritesIntegralDoublesAsIntegersAndRefusesNonFinite) {
    EXPECT_EQ(json::number(982).dump(), "982");
    EXPECT_EQ(json::number(-12.5).dump(), "-12.5");
    EXPECT_EQ(json::number(0.25).dump(), "0.25");
    // 1e300 is integral but far beyond any 64-bit integer, so it has to keep the text of a plain
    // double.
    EXPECT_EQ(json::number(1e300).dump(), JSON(1e300).dump());
    EXPECT_THROW(json::number(std::nan("")), EncodingError);
    EXPECT_THROW(json::number(std::numeric_limits<double>::infinity()), EncodingError);
}

}  // namespace
}  // namespace velto
