/*
 * Pins the exact text and JSON form of each authorization tier, and which capabilities each tier
 * allows. Both tests walk allAuthorizationTiers, whose order the first one fixes and the second
 * one relies on.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Pairing/AuthorizationTier.h"

namespace velto {
namespace {

TEST(AuthorizationTierText, MatchesCaseNamesExactly) {
    EXPECT_EQ(allAuthorizationTiers,
              (std::array{AuthorizationTier::full, AuthorizationTier::desktopOnly, AuthorizationTier::viewOnly}));
    for (AuthorizationTier tier : allAuthorizationTiers) {
        EXPECT_EQ(authorizationTierFromString(toString(tier)), tier);
        EXPECT_EQ(authorizationTierFromJSON(toJSON(tier)), tier);
    }
    EXPECT_EQ(toString(AuthorizationTier::desktopOnly), "desktopOnly");
    // Near misses in case, separator or spacing, plus empty text: matching neither trims nor folds
    // case.
    for (const char* text : {"", "Full", "FULL", "desktoponly", "view_only", " full"}) {
        EXPECT_FALSE(authorizationTierFromString(text)) << text;
        try {
            authorizationTierFromJSON(JSON(text), {"body", "tier"});
            ADD_FAILURE() << "decoded " << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
            // The error names the last element of the path passed in, "tier" and not "body".
            EXPECT_EQ(error.key(), "tier");
        }
    }
}

TEST(AuthorizationTierCapabilities, FollowTheTable) {
    using enum Capability;
    // Row t belongs to allAuthorizationTiers[t], so a new or moved tier needs its row in the same
    // place.
    const std::vector<Capability> expected[] = {
        {view, input, terminal, files, clipboard},  // full
        {view, input, clipboard},                   // desktopOnly
        {view},                                     // viewOnly
    };
    for (std::size_t t = 0; t < allAuthorizationTiers.size(); ++t) {
        for (Capability capability : allCapabilities) {
            // Tested both ways: a tier must allow what its row lists and refuse the rest.
            bool listed = std::find(expected[t].begin(), expected[t].end(), capability) != expected[t].end();
            EXPECT_EQ(allows(allAuthorizationTiers[t], capability), listed)
                << toString(allAuthorizationTiers[t]) << " capability " << static_cast<int>(capability);
        }
    }
}

}  // namespace
}  // namespace velto
