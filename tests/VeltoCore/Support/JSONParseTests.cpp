#include <gtest/gtest.h>

#include "VeltoCore/Support/JSON.h"

namespace velto {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string descriptionOf(std::string_view text, const JSONMemberNames* members = nullptr) {
    try {
        parseJSON(text, members);
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        return error.description();
    }
    return "parsed";
}

TEST(JSONParse, RefusesNestingBeyondTheLimitWhileParsing) {
    EXPECT_NO_THROW(parseJSON(nested(maxJSONDepth)));
    EXPECT_NO_THROW(parseJSON(R"({"a":)" + nested(maxJSONDepth - 1) + "}"));
    const std::string tooDeep = "The given data nests deeper than 32 levels.";
    EXPECT_EQ(descriptionOf(nested(maxJSONDepth + 1)), tooDeep);
    // A megabyte of openers, never closed: refused at the limit, not read to the end.
    EXPECT_EQ(descriptionOf(std::string(1024 * 1024, '[')), tooDeep);
    std::string objects;
    for (int i = 0; i < 40; ++i) objects += R"({"a":)";
    EXPECT_EQ(descriptionOf(objects), tooDeep);
    // Inside a dropped member the limit holds all the same.
    JSONMemberNames names{"keep"};
    EXPECT_EQ(descriptionOf(R"({"skip":)" + nested(maxJSONDepth + 5) + "}", &names), tooDeep);

    EXPECT_EQ(descriptionOf("[1,"), "The given data was not valid JSON.");
    EXPECT_EQ(descriptionOf("{} x"), "The given data was not valid JSON.");
}

TEST(JSONParse, DropsMembersNoReaderUses) {
    JSONMemberNames nestedNames{"x", "list"};
    JSONMemberNames names{{"type", "body"}, {&nestedNames}};
    struct Case {
        std::string text;
        JSON expected;
    };
    const std::vector<Case> cases = {
        {R"({"type":"a","pad":[1,2,{"type":3}],"body":{"x":1,"y":2}})",
         {{"type", "a"}, {"body", {{"x", 1}}}}},
        // Objects inside kept arrays are filtered as well; other elements stay.
        {R"({"list":[{"x":1,"junk":{"x":2}},7,"s",null,[{"zz":1}]]})",
         {{"list", JSON::array({{{"x", 1}}, 7, "s", nullptr, JSON::array({JSON::object()})})}}},
        // Scalars and arrays at the top are untouched; a dropped member holds anything.
        {R"([1,{"q":1,"x":true}])", JSON::array({1, {{"x", true}}})},
        {R"({"skip":{"type":{"body":[]}},"x":null})", {{"x", nullptr}}},
        // The last of repeated members wins, as the plain reader has it.
        {R"({"x":1,"x":2})", {{"x", 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseJSON(c.text, &names), c.expected) << c.text;
    // A bound on kept values refuses a document of many small values; dropped ones are free.
    JSONMemberNames bounded{{"x"}, {}, 4};
    EXPECT_EQ(parseJSON(R"({"x":[1,2],"y":[1,2,3,4,5,6]})", &bounded), (JSON{{"x", {1, 2}}}));
    EXPECT_EQ(descriptionOf(R"({"x":[1,2,3,4]})", &bounded), "The given data holds more than 4 values.");
    // Without names every member is kept.
    EXPECT_EQ(parseJSON(std::string_view(R"({"pad":1})")), (JSON{{"pad", 1}}));
}

}  // namespace
}  // namespace velto
