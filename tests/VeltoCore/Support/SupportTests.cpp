/*
 * Covers four small helpers that share no state: UUID text, JSON writing and reading, the boot
 * clocks and the log sink. Failing JSON reads are tabled as closures and run in one loop, which
 * compares the error's kind and its path from the document's root. The log test swaps a
 * process-wide sink and has to put the old one back.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Support/BootClock.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {
namespace {

TEST(UUIDText, WritesUpperCaseAndReadsEitherCase) {
    auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    // In order: empty, no hyphens, one digit short, one digit too many, a letter that is not
    // hexadecimal, and an underscore in place of a hyphen.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8_C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    auto random = UUID::random();
    EXPECT_EQ(UUID::fromString(random.uuidString()), random);
    EXPECT_NE(UUID::random(), random);
}

// Sorting reaches nested objects too, so "a" comes before "z" inside body. OrderedJSON keeps
// insertion order instead, and its é is written as two raw UTF-8 bytes, not as an escape.
TEST(JSONWriter, StylesSortKeysAndTreatSlashes) {
    JSON value = {{"type", "a/b"}, {"body", {{"z", 1}, {"a", true}}}};
    EXPECT_EQ(writeJSON(value, JSONStyle::sortedKeys), R"({"body":{"a":true,"z":1},"type":"a/b"})");
    EXPECT_EQ(writeJSON(value, JSONStyle::sortedKeysEscapedSlash), R"({"body":{"a":true,"z":1},"type":"a\/b"})");
    OrderedJSON ordered;
    ordered["type"] = "x/y";
    ordered["body"] = "é";
    EXPECT_EQ(writeJSON(ordered), "{\"type\":\"x/y\",\"body\":\"\xC3\xA9\"}");
}

TEST(JSONReader, ReportsKindAndPath) {
    JSON doc = parseJSON(std::string_view(
        R"({"body":{"n":null,"s":"x","i":5,"big":1e30,"f":2.0,"b64":"Zm9v","bad64":"Zm9","neg":-3}, "extra": 1})"));
    JSONObjectReader top(doc);
    // The nested reader remembers where it came from, which is why its errors below start their
    // path with "body".
    JSONObjectReader body = top.object("body");
    EXPECT_EQ(body.string("s"), "x");
    EXPECT_EQ(body.int64("i"), 5);
    EXPECT_EQ(body.int64("f"), 2);
    EXPECT_EQ(body.int64("neg"), -3);
    EXPECT_EQ(body.bytes("b64"), bytesOf("foo"));
    // The optional read treats null and a missing member alike; the required read below tells them
    // apart as valueNotFound and keyNotFound.
    EXPECT_FALSE(body.optionalString("n"));
    EXPECT_FALSE(body.optionalString("missing"));

    struct Case {
        std::function<void()> read;
        DecodingError::Kind kind;
        std::vector<std::string> path;
    };
    // "Zm9" is refused because base64 text comes in groups of four characters and this one lacks
    // its padding. The unfinished document fails before any member is reached, so its path is
    // empty.
    std::vector<Case> cases = {
        {[&] { body.string("missing"); }, DecodingError::Kind::keyNotFound, {"body", "missing"}},
        {[&] { body.string("n"); }, DecodingError::Kind::valueNotFound, {"body", "n"}},
        {[&] { body.string("i"); }, DecodingError::Kind::typeMismatch, {"body", "i"}},
        {[&] { body.int64("big"); }, DecodingError::Kind::dataCorrupted, {"body", "big"}},
        {[&] { body.bytes("bad64"); }, DecodingError::Kind::dataCorrupted, {"body", "bad64"}},
        {[&] { top.object("extra"); }, DecodingError::Kind::typeMismatch, {"extra"}},
        {[&] { parseJSON(std::string_view("{\"a\":")); }, DecodingError::Kind::dataCorrupted, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i].read();
            ADD_FAILURE() << "case " << i << " did not fail";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), cases[i].kind) << "case " << i;
            EXPECT_EQ(error.codingPath(), cases[i].path) << "case " << i;
        }
    }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualBootClock clock;
    auto start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
    auto a = BootClock::now();
    // Two readings of the real clock may be equal, so the check allows that and only forbids going
    // backwards.
    EXPECT_LE(a, BootClock::now());
}

TEST(LogFacade, SinkReceivesSubsystemAndCategory) {
    std::vector<LogRecord> records;
    auto previous = Log::setSink([&](const LogRecord& r) { records.push_back(r); });
    Log("dev.velto.core", "identity").error("hello");
    // Restored before the assertions, because a failing ASSERT_EQ returns at once and would leave
    // a sink installed that refers to the destroyed records vector.
    Log::setSink(previous);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "dev.velto.core");
    EXPECT_EQ(records[0].category, "identity");
    EXPECT_EQ(records[0].message, "hello");
    EXPECT_EQ(records[0].level, LogLevel::error);
}

}  // namespace
}  // namespace velto
