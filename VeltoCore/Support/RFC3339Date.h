#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {

using SystemTime = std::chrono::system_clock::time_point;

// Dates further than this from 1970 are held at this distance, so that the difference of two
// dates never overflows the clock's nanoseconds ("9999-12-31" is still far in the future).
inline constexpr std::chrono::seconds maxDateDistanceFrom1970{4'600'000'000};

// Seconds since 1970 (a fraction kept to the nanosecond), held within maxDateDistanceFrom1970.
SystemTime dateFromSecondsSince1970(double seconds);

// RFC 3339 internet date-times, the date form of the account server and the stored account
// session: "2026-03-01T08:30:00Z", "2026-03-01T08:30:00.250+02:00".
//
// Reads a full date, "T", a full time with or without a fraction of a second and a zone ("Z" or
// a numeric offset with a colon). Anything else, and fields out of their ranges, give nothing.
std::optional<SystemTime> parseRFC3339Date(std::string_view text);
// Writes UTC with "Z" and whole seconds; a fraction of a second is dropped.
std::string rfc3339DateString(SystemTime date);

// A date member of a received body. Not a string: typeMismatch; a string in another form:
// data corrupted, "Expected ISO-8601 date, got: " followed by the text (cut short).
SystemTime rfc3339DateFromJSON(const JSON& value, const std::vector<std::string>& codingPath);

}  // namespace velto
