// mutter's answers for the readiness: a slow answer keeps the last known state, and only one
// round of questions is ever in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "VeltoHost/Platform/Mutter/MutterStateProbe.h"
#include "support/HeldGate.h"

namespace velto::host::mutter {
namespace {

using namespace std::chrono_literals;
using Answers = MutterStateProbe::Answers;

TEST(MutterStateProbeTest, PromptAnswersAreTakenAsTheyCome) {
    struct Case {
        const char* name;
        Answers answers;
        bool granted;
        bool asleep;
    };
    const Case cases[] = {
        {"awake and casting", {true, false}, true, false},
        {"screen cast gone from the bus", {false, false}, false, false},
        {"displays asleep", {true, true}, true, true},
        {"no answer at all keeps the start state", {std::nullopt, std::nullopt}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MutterStateProbe probe([&] { return c.answers; }, 30s);
        EXPECT_EQ(probe.screenRecordingGranted(), c.granted);
        EXPECT_EQ(probe.displaysAsleep(), c.asleep);
    }
}

// Waits for the probe's thread (not for a timer) to finish `rounds` rounds.
bool answered(const MutterStateProbe& probe, std::uint64_t rounds) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (probe.answeredRounds() < rounds) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(MutterStateProbeTest, ASlowAnswerKeepsTheLastKnownStateAndIsNeverARefusal) {
    HeldGate gate;
    std::atomic<int> asked{0};
    std::atomic<bool> lateAnswerIsAsleep{false};
    // Every round waits at the gate, as a busy mutter does; it then has no answer (its call
    // timed out), or a late real one.
    MutterStateProbe probe(
        [&]() -> Answers {
            ++asked;
            gate.pass();
            if (lateAnswerIsAsleep) return {true, true};
            return {std::nullopt, std::nullopt};
        },
        20ms);
    gate.hold();
    // Still the state the desktop was chosen in: casting and awake, never "denied".
    EXPECT_TRUE(probe.screenRecordingGranted());
    ASSERT_TRUE(gate.waitUntilWaiting(30s));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(probe.screenRecordingGranted());
        EXPECT_FALSE(probe.displaysAsleep());
    }
    // One round in flight answers every check meanwhile.
    EXPECT_EQ(asked.load(), 1);

    // The round times out: nothing changes.
    gate.release();
    ASSERT_TRUE(answered(probe, 1));
    EXPECT_TRUE(probe.screenRecordingGranted());
    EXPECT_FALSE(probe.displaysAsleep());

    // A late real answer lands, and the checks after it see it.
    lateAnswerIsAsleep = true;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!probe.displaysAsleep() && std::chrono::steady_clock::now() < end) {
    }
    EXPECT_TRUE(probe.displaysAsleep());
    EXPECT_TRUE(probe.screenRecordingGranted());
}

}  // namespace
}  // namespace velto::host::mutter
