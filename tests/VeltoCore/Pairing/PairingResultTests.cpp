/*
 * Pins the JSON form of PairingResult from both sides. One golden table is written out and read
 * back, a second input shows that member order and unknown members do not matter, and a table of
 * broken inputs fixes the kind and key of the DecodingError each one raises. Each test builds its
 * own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Pairing/PairingResult.h"

namespace velto {
namespace {

TEST(PairingResultJSON, WritesTypeAndBodyPerCase) {
    struct Case {
        PairingResult result;
        const char* golden;
    };
    const Case cases[] = {
        {PairingResult::accepted(AuthorizationTier::full), R"({"body":{"tier":"full"},"type":"accepted"})"},
        {PairingResult::accepted(AuthorizationTier::desktopOnly), R"({"body":{"tier":"desktopOnly"},"type":"accepted"})"},
        {PairingResult::rejected(0), R"({"body":{"attemptsLeft":0},"type":"rejected"})"},
        {PairingResult::rejected(-1), R"({"body":{"attemptsLeft":-1},"type":"rejected"})"},
        {PairingResult::denied("timeout"), R"({"body":{"reason":"timeout"},"type":"denied"})"},
    };
    for (const auto& c : cases) {
        // Keys are written sorted, which is why body stands before type in the golden strings.
        EXPECT_EQ(writeJSON(c.result.toJSON(), JSONStyle::sortedKeysEscapedSlash), c.golden);
        EXPECT_EQ(PairingResult::fromJSON(parseJSON(std::string_view(c.golden))), c.result) << c.golden;
    }
    EXPECT_NE(PairingResult::denied("timeout"), PairingResult::denied("denied"));
    // Both sides carry a zero, one as a number and one as text, so equality has to look at the
    // case too.
    EXPECT_NE(PairingResult::rejected(0), PairingResult::denied("0"));
}

TEST(PairingResultJSON, ReadsMembersInAnyOrderAndIgnoresUnknownOnes) {
    auto result = PairingResult::fromJSON(
        parseJSON(std::string_view(R"({"extra":1,"type":"rejected","body":{"note":"x","attemptsLeft":2}})")));
    EXPECT_EQ(result, PairingResult::rejected(2));
    ASSERT_NE(result.get<PairingResult::Rejected>(), nullptr);
    EXPECT_EQ(result.get<PairingResult::Rejected>()->attemptsLeft, 2);
}

TEST(PairingResultJSON, RefusesUnknownTypesAndBadBodies) {
    struct Case {
        const char* text;
        DecodingError::Kind kind;
        const char* key;
    };
    const Case cases[] = {
        {R"({"type":"accept","body":{"tier":"full"}})", DecodingError::Kind::dataCorrupted, "type"},
        {R"({"type":"Accepted","body":{"tier":"full"}})", DecodingError::Kind::dataCorrupted, "type"},
        {R"({"type":"accepted","body":{"tier":"admin"}})", DecodingError::Kind::dataCorrupted, "tier"},
        {R"({"type":"accepted","body":{}})", DecodingError::Kind::keyNotFound, "tier"},
        {R"({"type":"accepted"})", DecodingError::Kind::keyNotFound, "body"},
        {R"({"body":{"tier":"full"}})", DecodingError::Kind::keyNotFound, "type"},
        {R"({"type":"rejected","body":{"attemptsLeft":"2"}})", DecodingError::Kind::typeMismatch, "attemptsLeft"},
        {R"({"type":"denied","body":{"reason":null}})", DecodingError::Kind::valueNotFound, "reason"},
    };
    for (const auto& c : cases) {
        try {
            // A decode that returns normally falls through to ADD_FAILURE; an exception of another
            // type escapes the catch and fails the test as well.
            PairingResult::fromJSON(parseJSON(std::string_view(c.text)));
            ADD_FAILURE() << "decoded " << c.text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
            EXPECT_EQ(error.key(), c.key) << c.text;
        }
    }
}

}  // namespace
}  // namespace velto
