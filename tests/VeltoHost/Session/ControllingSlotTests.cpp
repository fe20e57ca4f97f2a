/*
 * Walks one slot through a fixed script of claims and releases by two sessions and checks the
 * holder after each step. The steps share the slot, so their order is part of the test: b is
 * refused while a holds it and succeeds only after a has released it.
 */
#include "VeltoHost/Session/ControllingSlot.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::host;

TEST(ControllingSlot, OnlyTheHolderClaimsAgainOrReleases) {
    const auto a = UUID::random();
    const auto b = UUID::random();
    enum class Op { claim, release };
    struct Step {
        Op op;
        UUID session;
        bool result;  // for claims
        std::optional<UUID> holderAfter;
    };
    const Step steps[] = {
        {Op::claim, a, true, a},
        {Op::claim, a, true, a},      // claiming again is harmless
        {Op::claim, b, false, a},     // held by another
        {Op::release, b, false, a},   // a session never frees another's slot
        {Op::release, a, false, std::nullopt},
        {Op::release, a, false, std::nullopt},
        {Op::claim, b, true, b},
    };
    ControllingSlot slot;
    EXPECT_EQ(slot.holder(), std::nullopt);
    int index = 0;
    for (const auto& step : steps) {
        if (step.op == Op::claim) {
            EXPECT_EQ(slot.claim(step.session), step.result) << "step " << index;
        } else {
            // A release has no result to check, so the false in those rows is unused and the
            // holder check below decides.
            slot.release(step.session);
        }
        EXPECT_EQ(slot.holder(), step.holderAfter) << "step " << index;
        ++index;
    }
}
