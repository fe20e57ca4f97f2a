/*
 * Tests how ICECandidateInfo takes a candidate line apart and how the candidate and route types
 * are named. The line is split at spaces, the fields are read by position, and whatever cannot be
 * read becomes an empty optional or the unknown type, without an exception. The names are
 * stricter: their string and JSON readers accept the exact spelling, and the JSON readers throw
 * DecodingError for anything else.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/ICECandidateInfo.h"

namespace velto {
namespace {

// Wraps a line in a candidate whose other two fields stay fixed, so the results in the table
// depend on the text alone.
ICECandidateInfo info(std::string line) { return ICECandidateInfo(ICECandidate{std::move(line), 0, std::nullopt}); }

TEST(ICECandidateInfo, ReadsLinesByPosition) {
    struct Case {
        const char* line;
        ICECandidateType type;
        const char* protocol;
        std::optional<std::string> address;
        std::optional<std::int64_t> port;
        bool ipv6;
    };
    using T = ICECandidateType;
    // The rows with fewer than eight tokens give no address or port, and their protocol is udp. In
    // the tab row this holds although token 2 is "1". Repeated spaces count as one separator. The
    // keyword "typ" is case-sensitive, but the type after it is not, so PRFLX is read. Ports are
    // signed 64-bit decimal numbers: "+80" gives 80 and the smallest value passes, while
    // hexadecimal text, "+-5" and a value one over the maximum give none.
    std::vector<Case> cases = {
        {"candidate:1 1 UDP 100 192.168.1.20 49152 typ host", T::host, "udp", "192.168.1.20", 49152, false},
        {"candidate:2 1 tcp 90 2001:db8::7 9 typ host tcptype active", T::host, "tcp", "2001:db8::7", 9, true},
        {"candidate:3 1 udp 10 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", T::relay, "udp", "203.0.113.9",
         3478, false},
        {"candidate:4  1   udp 10  203.0.113.9 3478   typ  srflx", T::srflx, "udp", "203.0.113.9", 3478, false},
        {"candidate:5 1 udp 1 typ relay", T::relay, "udp", std::nullopt, std::nullopt, false},
        {"candidate:6 1 udp 1 10.0.0.1", T::unknown, "udp", std::nullopt, std::nullopt, false},
        {"candidate:7 1 udp 1 10.0.0.1 9 x typ", T::unknown, "udp", "10.0.0.1", 9, false},
        {"candidate:8 1 udp 1 10.0.0.1 9 typ router", T::unknown, "udp", "10.0.0.1", 9, false},
        {"candidate:9 1 udp 1 10.0.0.1 9 typ PRFLX", T::prflx, "udp", "10.0.0.1", 9, false},
        {"candidate:10 1 udp 1 10.0.0.1 9 TYP host", T::unknown, "udp", "10.0.0.1", 9, false},
        {"candidate:11 1 udp 1 10.0.0.1 0x50 typ host", T::host, "udp", "10.0.0.1", std::nullopt, false},
        {"candidate:12 1 udp 1 10.0.0.1 - typ host", T::host, "udp", "10.0.0.1", std::nullopt, false},
        {"candidate:13 1 udp 1 10.0.0.1 +80 typ host", T::host, "udp", "10.0.0.1", 80, false},
        {"candidate:14 1 udp 1 10.0.0.1 -9223372036854775808 typ host", T::host, "udp", "10.0.0.1",
         std::numeric_limits<std::int64_t>::min(), false},
        {"candidate:15 1 udp 1 10.0.0.1 9223372036854775808 typ host", T::host, "udp", "10.0.0.1", std::nullopt,
         false},
        {"candidate:16 1 udp 1 10.0.0.1 +-5 typ host", T::host, "udp", "10.0.0.1", std::nullopt, false},
        {"candidate:17 1 udp 1 ::1 9 foo host", T::unknown, "udp", "::1", 9, true},
        // A tab is no separator: seven tokens.
        {"candidate:18\t1 udp 1 10.0.0.1 9 typ host", T::host, "udp", std::nullopt, std::nullopt, false},
    };
    // The line is printed with each failure, as the loop gives the rows no other name.
    for (const auto& c : cases) {
        ICECandidateInfo got = info(c.line);
        EXPECT_EQ(got.candidateType, c.type) << c.line;
        EXPECT_EQ(got.protocolType, c.protocol) << c.line;
        EXPECT_EQ(got.address, c.address) << c.line;
        EXPECT_EQ(got.port, c.port) << c.line;
        EXPECT_EQ(got.isIPv6, c.ipv6) << c.line;
    }
}

TEST(ICECandidateInfo, NamesAreTheirJSONStrings) {
    // Going to text and back must return the same value, so no two types can share a name.
    for (auto type : {ICECandidateType::host, ICECandidateType::srflx, ICECandidateType::prflx,
                      ICECandidateType::relay, ICECandidateType::unknown}) {
        EXPECT_EQ(iceCandidateTypeFromString(toString(type)), type);
    }
    for (auto route : {ICERouteType::lanDirect, ICERouteType::cloudDirect, ICERouteType::cloudRelay}) {
        EXPECT_EQ(iceRouteTypeFromString(toString(route)), route);
    }
    EXPECT_STREQ(toString(ICERouteType::cloudRelay), "cloudRelay");
    // The string lookup is case-sensitive, in contrast to the type inside a candidate line, where
    // PRFLX was accepted.
    EXPECT_FALSE(iceCandidateTypeFromString("Host"));
    EXPECT_EQ(parseICECandidateType(""), ICECandidateType::unknown);
}

TEST(ICECandidateInfo, TypesHaveJSONForms) {
    for (auto type : {ICECandidateType::host, ICECandidateType::srflx, ICECandidateType::prflx,
                      ICECandidateType::relay, ICECandidateType::unknown}) {
        EXPECT_EQ(toJSON(type), JSON(toString(type)));
        EXPECT_EQ(iceCandidateTypeFromJSON(toJSON(type)), type);
    }
    for (auto route : {ICERouteType::lanDirect, ICERouteType::cloudDirect, ICERouteType::cloudRelay}) {
        EXPECT_EQ(toJSON(route), JSON(toString(route)));
        EXPECT_EQ(iceRouteTypeFromJSON(toJSON(route)), route);
    }
    EXPECT_EQ(toJSON(ICERouteType::lanDirect).dump(), R"("lanDirect")");
    // The values have to be wrong for both types, since the loop hands them to both readers.
    // "Relay" fails by its capital letter and "lan" because a partial name is not matched.
    for (const JSON& bad : {JSON("Relay"), JSON("lan"), JSON(""), JSON(1), JSON(nullptr)}) {
        EXPECT_THROW(iceCandidateTypeFromJSON(bad, {"type"}), DecodingError) << bad;
        EXPECT_THROW(iceRouteTypeFromJSON(bad, {"route"}), DecodingError) << bad;
    }
    try {
        // "direct" is the tail of two route names and still counts as unknown. The error is of the
        // dataCorrupted kind, and its key is taken from the path that was passed in.
        iceRouteTypeFromJSON(JSON("direct"), {"route"});
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.key(), "route");
    }
}

}  // namespace
}  // namespace velto
