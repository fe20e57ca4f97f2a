/*
 * Tests how a pairing prompt turns user actions into at most one decision and how its code opens
 * and closes the window. The prompt drives a recording presenter, which logs present and dismiss
 * events and can act as a user closing the window. Decisions come out through a stream that is
 * read either without waiting or with waitNext().
 */
#include "VeltoHost/Pairing/PairingPrompt.h"

#include <gtest/gtest.h>

#include "VeltoHost/Pairing/RecordingPairingPresenter.h"

using namespace velto;
using namespace velto::host;
using Kind = RecordingPairingPresenter::Event::Kind;

namespace {

struct PromptFixture : ::testing::Test {
    std::shared_ptr<RecordingPairingPresenter> presenter = std::make_shared<RecordingPairingPresenter>();
    // Built after the presenter, which is declared first because this initializer uses it.
    std::shared_ptr<PairingPrompt> prompt = PairingPrompt::make("", presenter);

    // Everything the stream holds, up to its end.
    static std::vector<PairingDecision> drain(PairingPrompt& p) {
        // Reading consumes: a decision returned here is not there for a later call. tryNext() does
        // not wait, so an undecided prompt gives an empty list.
        std::vector<PairingDecision> out;
        while (auto decision = p.decisions().tryNext()) out.push_back(*decision);
        return out;
    }
};

}  // namespace

TEST_F(PromptFixture, StartsEmptyAndUndecided) {
    EXPECT_EQ(prompt->code(), std::nullopt);
    EXPECT_EQ(prompt->deviceName(), "");
    EXPECT_EQ(prompt->selectedTier(), AuthorizationTier::viewOnly);
    EXPECT_FALSE(prompt->proofReceived());
    EXPECT_FALSE(prompt->decided());
    EXPECT_TRUE(presenter->events().empty());
}

TEST_F(PromptFixture, AllowNeedsTheProofAndTheFirstDecisionWins) {
    prompt->setSelectedTier(AuthorizationTier::full);
    prompt->approve();
    EXPECT_FALSE(prompt->decided()) << "Allow before the proof yields nothing";
    // The early Allow is not queued either; otherwise it could take effect once the proof arrives.
    EXPECT_TRUE(drain(*prompt).empty());

    prompt->setProofReceived(true);
    prompt->approve();
    // Only the Allow just above counts. Deny, closing the window and a second Allow all come too
    // late and add nothing to the stream.
    prompt->deny();
    presenter->closeByUser();
    prompt->approve();
    EXPECT_TRUE(prompt->decided());
    EXPECT_EQ(drain(*prompt), std::vector<PairingDecision>{PairingDecision::approve(AuthorizationTier::full)});
    EXPECT_TRUE(prompt->decisions().isDrained()) << "the stream ends after its one decision";
}

TEST_F(PromptFixture, DenyWorksBeforeTheProofAndIsKeptUntilRead) {
    prompt->setCode("123456");
    // Closing the window counts as Deny. The code is set first because that is what puts a window
    // on screen.
    presenter->closeByUser();
    EXPECT_TRUE(prompt->decided());
    auto decision = prompt->decisions().waitNext();
    ASSERT_TRUE(decision.has_value());
    EXPECT_TRUE(decision->isDeny());
    // The stream ended with its one decision, so this second wait returns at once instead of
    // blocking.
    EXPECT_EQ(prompt->decisions().waitNext(), std::nullopt);
}

TEST_F(PromptFixture, CodePresenceDrivesTheWindow) {
    struct Step {
        std::optional<std::string> code;
        // The whole history up to this step, since the presenter's list keeps growing.
        std::vector<Kind> eventsAfter;
    };
    const Step steps[] = {
        {std::nullopt, {}},                                   // absent to absent: nothing
        {"123456", {Kind::present}},                          // opens the window
        {"654321", {Kind::present}},                          // the same window shows new digits
        {std::nullopt, {Kind::present, Kind::dismiss}},       // dismissed, never a Deny
        {"111111", {Kind::present, Kind::dismiss, Kind::present}},
    };
    int index = 0;
    for (const auto& step : steps) {
        prompt->setCode(step.code);
        std::vector<Kind> kinds;
        for (const auto& event : presenter->events()) kinds.push_back(event.kind);
        EXPECT_EQ(kinds, step.eventsAfter) << "step " << index;
        EXPECT_EQ(prompt->code(), step.code);
        ++index;
    }
    EXPECT_FALSE(prompt->decided());
}

TEST_F(PromptFixture, ASecondPromptReplacesTheFirstWithoutDenyingIt) {
    auto second = PairingPrompt::make("Tablet", presenter);
    prompt->setCode("123456");
    second->setCode("654321");
    EXPECT_EQ(presenter->shown(), second);
    // The presenter now shows the second prompt, so the first one's dismissal must not touch it.
    prompt->setCode(std::nullopt);
    EXPECT_EQ(presenter->shown(), second) << "clearing a replaced prompt's code leaves the other window open";
    EXPECT_FALSE(prompt->decided());
    EXPECT_TRUE(drain(*prompt).empty());
}

TEST_F(PromptFixture, WithoutAPresenterNothingIsShownOrRaised) {
    // An empty weak pointer stands for a presenter that has gone away; setting and clearing the
    // code must still work.
    auto orphan = PairingPrompt::make("Phone", std::weak_ptr<PairingWindowPresenting>());
    orphan->setCode("123456");
    orphan->setCode(std::nullopt);
    EXPECT_FALSE(orphan->decided());
}

TEST_F(PromptFixture, ObserversHearOnlyChanges) {
    int changes = 0;
    auto token = prompt->addObserver([&] { ++changes; });
    prompt->setDeviceName("Phone");
    prompt->setDeviceName("Phone");
    // View only is already the initial tier, so this is no change. The three that count are the
    // first name, the first proof and the first code.
    prompt->setSelectedTier(AuthorizationTier::viewOnly);
    prompt->setProofReceived(true);
    prompt->setProofReceived(true);
    prompt->setCode("123456");
    prompt->setCode("123456");
    EXPECT_EQ(changes, 3);
    // The name does change below, so a count still at 3 shows that the observer was removed.
    prompt->removeObserver(token);
    prompt->setDeviceName("Tablet");
    EXPECT_EQ(changes, 3);
}
