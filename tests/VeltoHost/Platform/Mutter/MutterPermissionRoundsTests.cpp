// What the permissions probe makes of mutter's answers: one round out at a time, a busy mutter
// that answers within the silence wait is answering, and only mutter's own answer ends a silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoHost/Platform/Mutter/MutterPermissionRounds.h"

namespace velto::host::mutter {
namespace {

using namespace std::chrono_literals;
using Reply = MutterPermissionRounds::Reply;
using Clock = MutterPermissionRounds::Clock;

// Looks for a part of a line, so a test can check the statement without fixing the whole wording;
// with no lines the answer is false.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(MutterPermissionRoundsTest, EachRoundEndsAsItsRepliesSay) {
    struct Case {
        const char* name;
        // The time from asking to the reply. The same two empty replies are a refusal after 5 ms
        // but a silence after 20 s, so only this field separates the last two rows.
        std::chrono::milliseconds took;
        Reply screenCast, remoteDesktop;
        // Recording follows the screen cast reply and control the remote desktop one. Settled
        // means the probe has learned something, and a silence counts as that too.
        bool recording, control, silent, settled;
    };
    const Case cases[] = {
        {"prompt answers grant both", 5ms, Reply::answered, Reply::answered, true, true, false, true},
        {"a busy mutter answering within the wait", 1900ms, Reply::answered, Reply::answered, true, true, false, true},
        {"a service nobody owns is a no", 5ms, Reply::answered, Reply::absent, true, false, false, true},
        {"a bus refusal tells nothing", 5ms, Reply::none, Reply::none, false, false, false, false},
        {"a time-out is silence", 20s, Reply::none, Reply::none, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MutterPermissionRounds rounds;
        // Times are made up and passed in, so a wait of 20 s costs the test nothing.
        auto t0 = Clock::time_point{} + 1h;
        ASSERT_TRUE(rounds.mayAsk());
        rounds.asked(t0);
        EXPECT_FALSE(rounds.mayAsk()) << "one round out at a time";
        // A look halfway through the round. For the time-out that is at 10 s, long past the wait,
        // while the busy mutter is looked at after 950 ms. Lines from both calls are gathered,
        // since either may report the silence.
        auto lines = rounds.check(t0 + c.took / 2);
        for (auto& line : rounds.answered(c.screenCast, c.remoteDesktop, t0 + c.took)) lines.push_back(line);
        // Replies that say nothing end the round as well; otherwise a refusing bus would block
        // further questions for good.
        EXPECT_TRUE(rounds.mayAsk());
        EXPECT_EQ(rounds.screenRecording(), c.recording);
        EXPECT_EQ(rounds.accessibility(), c.control);
        EXPECT_EQ(rounds.silent(), c.silent);
        EXPECT_EQ(rounds.settled(), c.settled);
        EXPECT_EQ(mentions(lines, "not answering"), c.silent);
    }
}

// Mutter stopped, then the bus refusing a question (its limit of pending calls), then a time-out,
// then mutter's answer: only that answer ends the silence, and the last answers stand meanwhile.
TEST(MutterPermissionRoundsTest, OnlyMuttersAnswerEndsASilenceAndItsLastAnswersStand) {
    MutterPermissionRounds rounds;
    auto t = Clock::time_point{} + 1h;
    rounds.asked(t);
    // Both permissions are granted here, which decides the wording of the silence message further
    // down.
    rounds.answered(Reply::answered, Reply::answered, t + 10ms);

    // From here on t is the moment of the first question that stays unanswered, and the silence is
    // measured from it.
    t += 1s;
    rounds.asked(t);
    EXPECT_TRUE(rounds.check(t + 1s).empty()) << "a second without an answer is not silence";
    // Two seconds exactly are already enough to report.
    auto lines = rounds.check(t + 2s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("mutter is not answering (no answer in 2.0 s); its last answers stand"), std::string::npos)
        << lines[0] << ": after the host listened, nothing is waited for";
    EXPECT_TRUE(rounds.check(t + 3s).empty()) << "said once";
    EXPECT_TRUE(rounds.silent());
    EXPECT_TRUE(rounds.screenRecording() && rounds.accessibility());

    lines = rounds.answered(Reply::none, Reply::none, t + 3s);
    EXPECT_TRUE(lines.empty()) << "a refusal by the bus is no answer";
    EXPECT_TRUE(rounds.silent());
    EXPECT_TRUE(rounds.screenRecording() && rounds.accessibility()) << "no answer changes nothing";

    // The silence lasts across rounds: asking again neither ends it nor reports it a second time,
    // even when this round runs for 20 s.
    rounds.asked(t + 4s);
    EXPECT_TRUE(rounds.answered(Reply::none, Reply::none, t + 24s).empty()) << "a time-out neither";
    EXPECT_TRUE(rounds.silent());

    rounds.asked(t + 25s);
    lines = rounds.answered(Reply::answered, Reply::answered, t + 26s);
    ASSERT_EQ(lines.size(), 1u);
    // The 26.0 s run from t, when the first unanswered question went out, not from the report at 2
    // s or the last question at 25 s.
    EXPECT_EQ(lines[0], "mutter answers again after 26.0 s of silence");
    EXPECT_FALSE(rounds.silent());
}

TEST(MutterPermissionRoundsTest, BeforeTheHostListensASilenceIsWaitedFor) {
    MutterPermissionRounds rounds;
    auto t = Clock::time_point{} + 1h;
    EXPECT_FALSE(rounds.settled()) << "nothing asked yet";
    rounds.asked(t);
    // The message gives the time between the question and this check, 2.5 s, not the length of the
    // wait.
    auto lines = rounds.check(t + 2500ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "mutter is not answering yet (no answer in 2.5 s); waiting for it before listening");
    // Settled does not mean granted: nothing has been answered so far, so recording is still
    // false.
    EXPECT_TRUE(rounds.settled()) << "a silence is known";
    EXPECT_FALSE(rounds.screenRecording());

    // Only one of the two granted: still before listening.
    lines = rounds.answered(Reply::answered, Reply::absent, t + 3s);
    EXPECT_EQ(lines, std::vector<std::string>{"mutter answers again after 3.0 s of silence"});
    rounds.asked(t + 4s);
    // This round was asked at t + 4 s, so 2 s have passed. With just one permission granted, the
    // message still speaks of waiting and not of last answers that stand.
    lines = rounds.check(t + 6s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("waiting for it before listening"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velto::host::mutter
