/*
 * Checks how an ICE configuration is read from and written to JSON, compared, timed for renewal
 * and printed. The cases run from table rows through decode(), renewalDelay() and
 * admissionProblem(), with the current time passed in so that no result depends on the real clock.
 * The last test swaps the process-wide log sink for a while and has to put it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Support/Log.h"

namespace velto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

ICEConfiguration decodeConfiguration(const std::string& json) {
    return ICEConfiguration::decode(bytesOf(json));
}

TEST(ICEConfiguration, DecodesAndEncodesAsTheServerWritesIt) {
    struct Case {
        std::string json;
        std::optional<ICEConfiguration> expected;  // none: fails
    };
    const auto newYear = parseRFC3339Date("2030-01-01T00:00:00Z");
    // An empty server list or an empty urls array is valid, but a missing urls key, or a plain
    // string in its place, fails. Null credentials read as absent and unknown keys are ignored. A
    // renewal of -5 decodes normally, since whether it is usable is judged later by
    // admissionProblem().
    const Case cases[] = {
        {R"({"iceServers":[]})", ICEConfiguration{}},
        {R"({"iceServers":[{"urls":[]}]})", ICEConfiguration{{ICEServer{}}, {}, {}, {}}},
        {R"({"iceServers":[{"urls":["stun:s.velto.dev"],"username":null,"credential":null}],"extra":1})",
         ICEConfiguration{{ICEServer{{"stun:s.velto.dev"}, {}, {}}}, {}, {}, {}}},
        {R"({"iceServers":[{"urls":["turn:t.velto.dev?transport=tcp","turns:t.velto.dev"],"username":"u","credential":"c"}],)"
         R"("ttlSeconds":600,"expiresAt":"2030-01-01T00:00:00Z","renewAfterSeconds":-5})",
         ICEConfiguration{{ICEServer{{"turn:t.velto.dev?transport=tcp", "turns:t.velto.dev"}, "u", "c"}}, 600, newYear, -5}},
        {R"({"iceServers":[],"expiresAt":"2030-01-01T00:00:00.250Z"})",
         ICEConfiguration{{}, {}, *newYear + 250ms, {}}},
        {R"({"iceServers":[{}]})", std::nullopt},
        {R"({"iceServers":[{"urls":"stun:x"}]})", std::nullopt},
        {R"({"iceServers":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"iceServers":[],"expiresAt":"2030-01-01"})", std::nullopt},
        {R"({"iceServers":[],"ttlSeconds":"600"})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(decodeConfiguration(c.json), *c.expected) << c.json;
        } else {
            EXPECT_THROW(decodeConfiguration(c.json), DecodingError) << c.json;
        }
    }
    // Absent optionals are left out of the output rather than written as null.
    EXPECT_EQ(writeJSON(ICEConfiguration{}.toJSON()), R"({"iceServers":[]})");
    EXPECT_EQ(writeJSON(ICEConfiguration{{ICEServer{{"stun:x"}, {}, {}}}, 5, newYear, 7}.toJSON()),
              R"({"iceServers":[{"urls":["stun:x"]}],"ttlSeconds":5,"expiresAt":"2030-01-01T00:00:00Z","renewAfterSeconds":7})");
}

TEST(ICEConfiguration, OrderMattersForEquality) {
    const ICEServer a{{"stun:a", "stun:b"}, {}, {}};
    const ICEServer b{{"stun:b", "stun:a"}, {}, {}};
    EXPECT_NE(a, b);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_NE((ICEConfiguration{{a, b}, {}, {}, {}}), (ICEConfiguration{{b, a}, {}, {}, {}}));
    EXPECT_NE((ICEServer{{"stun:a"}, "u", {}}), (ICEServer{{"stun:a"}, {}, {}}));
}

// The delay is the smaller of the time to expiry and the renewal time, which is 240 s when the
// server gives none. With 3600 s left and no renewal time that is 240 s; with 100 s left it is 100
// s. Without an expiry there is no delay at all. A configuration is admissible when it has no
// delay or a delay above zero, so 0 s is already refused.
TEST(ICEConfiguration, RenewalDelayAndAdmission) {
    const SystemTime now = SystemTime(1'900'000'000s);
    struct Case {
        const char* name;
        std::optional<seconds> expiresIn;
        std::optional<std::int64_t> renewAfter;
        std::optional<seconds> delay;
        bool admissible;
    };
    const Case cases[] = {
        {"expiry first", 100s, std::nullopt, 100s, true},
        {"default renewal", 3600s, std::nullopt, 240s, true},
        {"server renewal", 3600s, 900, 900s, true},
        {"negative renewal", 600s, -5, -5s, false},
        {"zero renewal", 600s, 0, 0s, false},
        {"expired", -30s, 60, -30s, false},
        {"no expiry, never renewed", std::nullopt, 30, std::nullopt, true},
        {"no expiry, negative renewal", std::nullopt, -5, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ICEConfiguration configuration;
        if (c.expiresIn) configuration.expiresAt = now + *c.expiresIn;
        configuration.renewAfterSeconds = c.renewAfter;
        // A value of 1 would show up as a one-second delay if it were used, and no row expects
        // that.
        configuration.ttlSeconds = 1;  // never read
        auto delay = configuration.renewalDelay(now);
        EXPECT_EQ(delay.has_value(), c.delay.has_value()) << c.name;
        // Keeps a mismatch reported just above from also dereferencing an empty optional.
        if (delay && c.delay) {
            EXPECT_EQ(*delay, duration_cast<nanoseconds>(*c.delay)) << c.name;
        }
        EXPECT_EQ(!configuration.admissionProblem(now).has_value(), c.admissible) << c.name;
    }
    // Far-off values stay within the clock's range.
    ICEConfiguration far{{}, {}, parseRFC3339Date("9999-01-01T00:00:00Z"), std::numeric_limits<std::int64_t>::max()};
    // Signed 64-bit nanoseconds span about 292 years, so both the year 9999 and the largest
    // renewal time would overflow if converted directly. A wrapped result would probably be
    // negative or small, which the 50-year floor catches.
    EXPECT_GT(*far.renewalDelay(now), duration_cast<nanoseconds>(hours(24 * 365 * 50)));
}

// Username and credential share the prefix "sekrit", so one search covers both.
TEST(ICEConfiguration, CredentialsAreNeverPrintedOrLogged) {
    const ICEConfiguration configuration{
        {ICEServer{{"turn:t.velto.dev"}, "sekrit-user", "sekrit-credential"}, ICEServer{{"stun:s.velto.dev"}, {}, {}}},
        600, std::nullopt, 120};
    const auto printed = ::testing::PrintToString(configuration);
    EXPECT_EQ(printed.find("sekrit"), std::string::npos) << printed;
    // The address must still be printed; otherwise empty output would pass the check for secrets.
    EXPECT_NE(printed.find("turn:t.velto.dev"), std::string::npos) << printed;
    EXPECT_EQ(::testing::PrintToString(configuration.iceServers[0]).find("sekrit"), std::string::npos);

    std::vector<std::string> lines;
    auto previous = Log::setSink([&](const LogRecord& record) { lines.push_back(record.message); });
    std::ostringstream line;
    line << "admitted with " << configuration;
    Log(logsubsystem::core, "cloud").info(line.str());
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // global sink holding a reference to the destroyed vector.
    Log::setSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("sekrit"), std::string::npos);
}

}  // namespace
}  // namespace velto
