/*
 * Checks the JSON forms of DisplayReadiness, with the display descriptors it carries, and of
 * PrivacyCurtainState. Readiness is an object whose "type" decides which other keys are read,
 * while the curtain state is a bare string. Both are tested by writing, reading back and
 * comparing, and then with values that must raise DecodingError. Number ranges get special care,
 * because identifiers use the full unsigned 32 bits and generations the full 64.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/DisplayReadiness.h"
#include "VeltoCore/Protocol/PrivacyCurtainState.h"

namespace velto {
namespace {

DisplayReadiness readinessFrom(std::string_view text) { return DisplayReadiness::fromJSON(parseJSON(text)); }

TEST(DisplayReadiness, WritesSortedGoldenJSON) {
    // Pixels are the points times the scale factor: 1512 * 2 = 3024 and 982 * 2 = 1964. Width and
    // height differ, so swapped fields would show in the golden text.
    DisplayDescriptor main{1, "Main display", 3024, 1964, 1512, 982, 2, true, 3};
    auto ready = DisplayReadiness::ready(1, {main});
    EXPECT_EQ(writeJSON(ready.toJSON(), JSONStyle::sortedKeysEscapedSlash),
              R"({"activeDisplayID":1,"displays":[{"displayGeneration":3,"displayID":1,"isMain":true,)"
              R"("name":"Main display","pixelHeight":1964,"pixelWidth":3024,"pointsHeight":982,)"
              R"("pointsWidth":1512,"scaleFactor":2}],"type":"ready"})");
    EXPECT_EQ(readinessFrom(writeJSON(ready.toJSON(), JSONStyle::sortedKeysEscapedSlash)), ready);
    EXPECT_EQ(writeJSON(DisplayReadiness::permissionDenied().toJSON(), JSONStyle::sortedKeys),
              R"({"type":"permissionDenied"})");
    EXPECT_EQ(writeJSON(DisplayReadiness::locked().toJSON(), JSONStyle::sortedKeys), R"({"type":"locked"})");

    DisplayDescriptor fractional = main;
    fractional.scaleFactor = 1.5;
    // This is the largest unsigned 64-bit value. A detour through a signed integer or a double
    // would change it, so the round trip proves that the generation stays an exact unsigned
    // number.
    fractional.displayGeneration = 18446744073709551615u;
    auto back = readinessFrom(DisplayReadiness::ready(4294967295u, {fractional}).toJSON().dump());
    EXPECT_EQ(back, DisplayReadiness::ready(4294967295u, {fractional}));
}

TEST(DisplayReadiness, ReadsTheFourCasesAndRefusesBadInput) {
    // The asleep case ignores the display list, while a ready message must have one. The list may
    // be empty, and the active identifier need not appear in it.
    EXPECT_EQ(readinessFrom(R"({"type":"asleep","displays":[]})"), DisplayReadiness::asleep());
    EXPECT_EQ(readinessFrom(R"({"type":"ready","activeDisplayID":1,"displays":[]})"), DisplayReadiness::ready(1, {}));
    EXPECT_NE(DisplayReadiness::ready(1, {}), DisplayReadiness::ready(2, {}));

    const std::string descriptor =
        R"({"displayGeneration":%G,"displayID":%I,"isMain":true,"name":"A","pixelHeight":2,"pixelWidth":2,)"
        R"("pointsHeight":1,"pointsWidth":1,"scaleFactor":2})";
    auto readyWith = [&](std::string generation, std::string id) {
        std::string d = descriptor;
        d.replace(d.find("%G"), 2, generation);
        d.replace(d.find("%I"), 2, id);
        return R"({"type":"ready","activeDisplayID":1,"displays":[)" + d + "]}";
    };
    // The limits 0 and 4294967295 pass, so the refusals below come from the inserted values and
    // not from the template.
    EXPECT_NO_THROW(readinessFrom(readyWith("0", "4294967295")));
    // Covers a missing list, wrong or missing type names and numbers one step out of range. The
    // last entry gives the identifier as a quoted "1", which is not converted to a number.
    for (const auto& bad : {std::string(R"({"type":"ready","activeDisplayID":1})"), std::string(R"({"type":"Ready"})"),
                            std::string(R"({"type":"sleeping"})"), std::string(R"({"displays":[]})"),
                            std::string(R"({"type":"ready","activeDisplayID":-1,"displays":[]})"),
                            readyWith("-1", "1"), readyWith("1", "4294967296"), readyWith("1", R"("1")")}) {
        EXPECT_THROW(readinessFrom(bad), DecodingError) << bad;
    }
}

TEST(PrivacyCurtainState, NamesAreExact) {
    for (auto state : {PrivacyCurtainState::off, PrivacyCurtainState::active, PrivacyCurtainState::refused,
                       PrivacyCurtainState::ended}) {
        auto json = toJSON(state);
        // The JSON value is the plain name, without a wrapping object.
        EXPECT_EQ(json, JSON(std::string(toString(state))));
        EXPECT_EQ(privacyCurtainStateFromJSON(json), state);
    }
    EXPECT_EQ(toString(PrivacyCurtainState::ended), "ended");
    // Case matters, and numbers and null are refused as well.
    for (const auto& bad : {JSON("Off"), JSON("ACTIVE"), JSON(""), JSON(1), JSON(nullptr)}) {
        EXPECT_THROW(privacyCurtainStateFromJSON(bad), DecodingError) << bad.dump();
    }
    // The string lookup reports an unknown name through an empty result, where the JSON reader
    // throws.
    EXPECT_FALSE(privacyCurtainStateFromString("Ended"));
}

}  // namespace
}  // namespace velto
