/*
 * Converts between RFC 3339 texts, seconds since 1970 and system clock time points. Parsing goes
 * through the text once, left to right, with a cursor; the fields are then range-checked, joined
 * into whole UTC seconds, and held within the distance limit before the fraction is added. The
 * JSON reader wraps the parser and turns its empty result into a decoding error. Writing goes the
 * other way, from a time point to UTC text.
 */
#include "VeltoCore/Support/RFC3339Date.h"

#include <cstdint>
#include <cstdio>

#include "VeltoCore/Support/PeerText.h"

namespace velto {

namespace {

// Holds a view, not a copy, so the text must outlive the scanner. A failed `digits` or `literal`
// leaves the position where it was, which is what lets the parser try '+' and then '-' at the same
// place.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // The position never passes the end, so the unsigned subtraction cannot wrap. On a non-digit
    // `value` may already hold a partial number; use it only after a true result.
    bool digits(std::size_t count, int& value) {
        if (text_.size() - position_ < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[position_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return true;
    }
    bool literal(char wanted) {
        if (position_ >= text_.size() || text_[position_] != wanted) return false;
        ++position_;
        return true;
    }
    bool literalEither(char a, char b) { return literal(a) || literal(b); }
    bool atEnd() const { return position_ == text_.size(); }
    bool peekDigit() const { return position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9'; }
    // Does not check the bounds; call it only after `peekDigit` has returned true.
    char take() { return text_[position_++]; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<SystemTime> parseRFC3339Date(std::string_view text) {
    Scanner scan(text);
    int year, month, day, hour, minute, second;
    if (!scan.digits(4, year) || !scan.literal('-') || !scan.digits(2, month) || !scan.literal('-') ||
        !scan.digits(2, day) || !scan.literalEither('T', 't') || !scan.digits(2, hour) || !scan.literal(':') ||
        !scan.digits(2, minute) || !scan.literal(':') || !scan.digits(2, second)) {
        return std::nullopt;
    }
    // The month is tested before `daysInMonth` is called, and the short-circuit keeps a bad month
    // away from its table. 2024-02-29 passes, 2023-02-29 gives nothing.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::int64_t fraction = 0;
    if (scan.literal('.')) {
        if (!scan.peekDigit()) return std::nullopt;
        // The nanoseconds that the first fraction digit is worth. ".25" adds 2 * 100,000,000 and 5
        // * 10,000,000, giving 250,000,000. After the ninth digit the scale is 0, so longer
        // fractions are still consumed but add nothing.
        std::int64_t scale = 100'000'000;
        while (scan.peekDigit()) {
            fraction += (scan.take() - '0') * scale;  // digits past nanoseconds are dropped
            scale /= 10;
        }
    }
    std::int64_t offsetSeconds = 0;
    if (!scan.literalEither('Z', 'z')) {
        int sign;
        if (scan.literal('+')) {
            sign = 1;
        } else if (scan.literal('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int offsetHours, offsetMinutes;
        if (!scan.digits(2, offsetHours) || !scan.literal(':') || !scan.digits(2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // How far the written time is ahead of UTC, so it is subtracted below: "08:30:00+02:00"
        // gives 7200 and becomes 06:30 UTC.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }
    if (!scan.atEnd()) return std::nullopt;

    using namespace std::chrono;
    const sys_days date = year_month_day(std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day)));
    const auto whole = (date + hours(hour) + minutes(minute) + seconds(second) - seconds(offsetSeconds)).time_since_epoch();
    // The limits are applied in whole seconds, before the conversion to the clock's finer unit,
    // where a year such as 9999 would overflow 64-bit nanoseconds. Two dates at opposite limits
    // are 9.2 billion seconds apart, just under the 9.22 billion that fit.
    if (whole >= maxDateDistanceFrom1970) return SystemTime(maxDateDistanceFrom1970);
    if (whole <= -maxDateDistanceFrom1970) return SystemTime(-maxDateDistanceFrom1970);
    return SystemTime(duration_cast<system_clock::duration>(whole + std::chrono::nanoseconds(fraction)));
}

SystemTime dateFromSecondsSince1970(double seconds) {
    const double limit = double(maxDateDistanceFrom1970.count());
    // Both limits come before the cast, because converting an out-of-range double to an integer is
    // undefined.
    if (!(seconds < limit)) return SystemTime(maxDateDistanceFrom1970);  // also NaN
    if (seconds <= -limit) return SystemTime(-maxDateDistanceFrom1970);
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

std::string rfc3339DateString(SystemTime date) {
    using namespace std::chrono;
    // Rounds towards the past, also before 1970: half a second before the epoch is written as
    // 1969-12-31T23:59:59Z. Truncation would give 1970-01-01T00:00:00Z, and the time of day below
    // could turn negative.
    const auto whole = floor<seconds>(date);
    const auto days = floor<std::chrono::days>(whole);
    const year_month_day ymd(days);
    const hh_mm_ss time(whole - days);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return buffer;
}

SystemTime rfc3339DateFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    auto text = json::asString(value, codingPath);
    if (auto date = parseRFC3339Date(text)) return *date;
    throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                        "Expected ISO-8601 date, got: " + peerTextExcerpt(text));
}

}  // namespace velto
