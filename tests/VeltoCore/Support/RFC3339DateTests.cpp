/*
 * Pins down how date texts become SystemTime values and back. Parsing gives nullopt for a
 * malformed text, while the JSON member form throws a DecodingError that carries the key. Dates
 * beyond the clock's range are held at maxDateDistanceFrom1970. Expected times are built from
 * calendar days through one helper, so they do not depend on the parser under test.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {
namespace {

using namespace std::chrono;

// The sum is counted in nanoseconds, which in 64 bits reach only to about the year 2262, so days
// passed here must stay below that. The cast is needed where the system clock ticks more coarsely.
SystemTime at(sys_days day, nanoseconds time = {}) { return SystemTime(duration_cast<system_clock::duration>(day.time_since_epoch() + time)); }

TEST(RFC3339Date, ReadsTheInternetDateTimeWithOrWithoutAFraction) {
    const auto newYear = at(sys_days(2030y / January / 1));
    struct Case {
        const char* text;
        std::optional<SystemTime> expected;
    };
    // An offset is subtracted to reach UTC: 02:30 at +02:30 is 00:00, and 23:00 at -01:00 is
    // midnight of the next day. Fraction digits after the ninth are dropped.
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", newYear},
        {"2030-01-01T00:00:00.250Z", newYear + milliseconds(250)},
        {"2030-01-01T00:00:00.123456789123Z", newYear + nanoseconds(123456789)},
        {"2030-01-01t00:00:00z", newYear},
        {"2030-01-01T02:30:00+02:30", newYear},
        {"2029-12-31T23:00:00-01:00", newYear},
        {"2024-02-29T12:00:00Z", at(sys_days(2024y / February / 29), hours(12))},
        // Other forms fail.
        {"2030-01-01", std::nullopt},
        {"2030-01-01 00:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00", std::nullopt},
        {"2030-01-01T00:00:00.Z", std::nullopt},
        {"2030-01-01T00:00:00+0200", std::nullopt},
        {"2030-1-01T00:00:00Z", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2030-01-01T24:00:00Z", std::nullopt},
        {"2030-01-01T00:60:00Z", std::nullopt},
        {"2030-01-01T00:00:00Z ", std::nullopt},
        {"1893456000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRFC3339Date(c.text), c.expected) << c.text;
}

TEST(RFC3339Date, WritesUTCWithoutAFractionAndHoldsFarDates) {
    // The 999 milliseconds are cut off, not rounded up to 08:30:01.
    EXPECT_EQ(rfc3339DateString(at(sys_days(2026y / March / 1), hours(8) + minutes(30) + milliseconds(999))),
              "2026-03-01T08:30:00Z");
    // One second before the epoch is a negative count, so the day has to be found by rounding
    // down; rounding toward zero would land on 1970-01-01.
    EXPECT_EQ(rfc3339DateString(at(sys_days(1969y / December / 31), hours(23) + minutes(59) + seconds(59))),
              "1969-12-31T23:59:59Z");
    // A date the clock cannot hold is kept far in the future instead of overflowing.
    auto far = parseRFC3339Date("9999-12-31T23:59:59Z");
    ASSERT_TRUE(far);
    EXPECT_EQ(*far, SystemTime(maxDateDistanceFrom1970));
    EXPECT_GT(*far, at(sys_days(2100y / January / 1)));
    EXPECT_EQ(dateFromSecondsSince1970(1e300), SystemTime(maxDateDistanceFrom1970));
    // A half is exact in binary, so this can be compared for equality.
    EXPECT_EQ(dateFromSecondsSince1970(1700000000.5), SystemTime(seconds(1700000000) + milliseconds(500)));
}

TEST(RFC3339Date, MembersFailWithTheDateTextCutShort) {
    EXPECT_EQ(rfc3339DateFromJSON(JSON("2030-01-01T00:00:00Z"), {"expiresAt"}), at(sys_days(2030y / January / 1)));
    try {
        rfc3339DateFromJSON(JSON("tomorrow"), {"expiresAt"});
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.key(), "expiresAt");
        EXPECT_STREQ(error.what(), "Expected ISO-8601 date, got: tomorrow");
    }
    try {
        // The message must stay under 120 bytes although the text alone has 501.
        rfc3339DateFromJSON(JSON(std::string(500, 'x') + "\n"), {"expiresAt"});
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_LT(std::string(error.what()).size(), 120u);
    }
    EXPECT_THROW(rfc3339DateFromJSON(JSON(1893456000), {"expiresAt"}), DecodingError);
}

}  // namespace
}  // namespace velto
