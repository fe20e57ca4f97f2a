/*
 * Checks the state machine that decides how screen capture recovers from stops, failed starts and
 * display changes. A scenario is a script of events, each with the exact actions it must return,
 * followed by the expected final state and two counters. The first test plays every scenario on a
 * new machine, and the second covers the waiting times, the retryable codes and the names of the
 * reasons. No time passes here: a wait is only a number inside a requery action, and the script
 * itself supplies the list of displays that would follow.
 */
#include "VeltoCore/Capture/CaptureRestartMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using S = CaptureRestartState;
using E = CaptureRestartEvent;
using A = CaptureRestartAction;
using R = CaptureRestartReason;
using Actions = std::vector<CaptureRestartAction>;

// The height is fixed and the rectangle repeats the width, so another `width` changes both the
// pixel size and the desktop geometry.
CaptureDisplay display(std::uint32_t id, bool isMain = false, std::int64_t width = 1920, double x = 0) {
    return CaptureDisplay{id, width, 1080, isMain, DesktopRect{x, 0, static_cast<double>(width), 1080}};
}

// The main display; d2 sits directly to its right, starting at x = 1920.
const CaptureDisplay d1 = display(1, true);
const CaptureDisplay d2 = display(2, false, 1920, 1920);

// An event with all the actions it must produce, in order. An empty list asserts that the machine
// asks for nothing.
struct Step {
    E event;
    Actions actions;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    S finalState;
    // Counts each restart asked for, whether or not it then succeeds, and a stable period does not
    // lower it.
    std::int64_t restartCount;
    // Counts restarts that succeeded since the last stable period, so three restarts followed by a
    // stable period leave a total of 3 and a streak of 0.
    std::int64_t consecutiveRestarts;
};

// Events that bring a new machine to running(d1) after `restarts` successful restarts.
std::vector<Step> runningAfterRestarts(int restarts) {
    std::vector<Step> steps{{E::started(d1), {}}};
    for (int n = 1; n <= restarts; ++n) {
        // The wait follows from the restarts already made: none before the first, backoff(1) = 500
        // ms before the second, backoff(2) = 1 s before the third.
        auto wait = n == 1 ? 0ms : CaptureRestartMachine::backoff(n - 1);
        steps.push_back({E::streamStopped(-3815), {A::requery(wait)}});
        // The last two arguments are the attempt, here the number of restarts already completed,
        // and the running total: the third restart carries 2 and 3.
        steps.push_back({E::displaysListed({d1, d2}), {A::restart(1, R::streamStopped, n - 1, n)}});
        steps.push_back({E::restartSucceeded(d1), {}});
    }
    return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;
    all.push_back({"idle ignores everything but a start",
                   {{E::displaysListed({d1}), {}},
                    {E::stable(), {}},
                    {E::streamStopped(-3815), {}},
                    {E::restartSucceeded(d1), {}},
                    {E::restartFailed(-3815), {}},
                    {E::displayReconfigured(), {}}},
                   S::Idle{}, 0, 0});

    // A start on a missing display, then nothing listed until the attempts run out.
    std::vector<Step> noDisplay{{E::startFailed(-3815, 5), {A::requery(500ms)}}};
    // The failed start was attempt 1, so these nine empty lists are attempts 2 to 10. The next
    // empty list would need an eleventh and ends the recovery.
    for (auto wait : {1s, 2s, 4s, 8s, 8s, 8s, 8s, 8s, 8s}) {
        noDisplay.push_back({E::displaysListed({}), {A::requery(wait)}});
    }
    noDisplay.push_back({E::displaysListed({}), {A::giveUp("no display available after 10 attempts")}});
    all.push_back({"start failure with no display gives up after ten attempts", noDisplay, S::Stopped{}, 0, 0});

    all.push_back({"start failure with a code that cannot be retried",
                   {{E::startFailed(-3801, 1), {A::giveUp("capture could not start, code -3801")}}},
                   S::Stopped{}, 0, 0});

    // The second argument of startFailed is the wanted display. It is listed, so 2 is taken
    // although d1 is the main one.
    all.push_back({"start failure restarts on the wanted display once listed",
                   {{E::startFailed(-3814, 2), {A::requery(500ms)}},
                    {E::displaysListed({d1, d2}), {A::restart(2, R::startFailed, 1, 1)}},
                    {E::restartSucceeded(d2), {}}},
                   S::Running{d2}, 1, 1});

    // Display 7 is not listed, so the main display wins, even though 9 comes first in the list.
    all.push_back({"start failure restarts on the fallback when the wanted display is gone",
                   {{E::startFailed(-3815, 7), {A::requery(500ms)}},
                    {E::displaysListed({display(9), d1}), {A::restart(1, R::startFailed, 1, 1)}}},
                   S::Restarting{1, 1, R::startFailed}, 1, 0});

    // Two restarts in a row are already counted, so this stop begins at attempt 2 and waits
    // backoff(2) = 1 s.
    all.push_back({"stops back off 0, 500 ms, 1 s as restarts add up",
                   concat(runningAfterRestarts(2), {{E::streamStopped(-3815), {A::requery(1s)}}}),
                   S::Recovering{1, 2, R::streamStopped}, 2, 2});

    // The streak stands at 10 when this stop arrives, so the machine gives up without listing the
    // displays again, although the code is retryable.
    all.push_back({"ten restarts without a stable period give up on the eleventh stop",
                   concat(runningAfterRestarts(10),
                          {{E::streamStopped(-3815), {A::giveUp("capture keeps stopping after 10 restarts")}}}),
                   S::Stopped{}, 10, 10});

    // The streak falls to 0 while the total stays 3. Attempt 0 after a stop waits 0 ms, which is
    // not backoff(0), as that gives 500 ms.
    all.push_back({"a stable period resets the count and the next stop requeries at once",
                   concat(runningAfterRestarts(3), {{E::stable(), {}}, {E::streamStopped(-3814), {A::requery(0ms)}}}),
                   S::Recovering{1, 0, R::streamStopped}, 3, 0});

    // One restart is far from the limit of ten, so it is the code alone that ends the capture
    // here.
    all.push_back({"a stop code that cannot be retried gives up whatever the counters",
                   concat(runningAfterRestarts(1), {{E::streamStopped(7), {A::giveUp("stream stopped with code 7")}}}),
                   S::Stopped{}, 1, 1});

    // Display 1 comes back without its main flag but with the same size and position, which is no
    // reason to restart. The second reconfiguration arrives while a list is already pending and
    // asks for no other.
    all.push_back({"a reconfiguration with unchanged geometry keeps running, main flag aside",
                   {{E::started(d1), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::displayReconfigured(), {}},
                    {E::stable(), {}},
                    {E::displaysListed({display(1, false)}), {}}},
                   S::Running{d1}, 0, 0});

    // The width drops from 1920 to 1280 under the same identifier. A restart after a
    // reconfiguration starts at attempt 0, and the new geometry becomes the running one once it
    // succeeds.
    all.push_back({"a reconfiguration that changed the display's size restarts on it",
                   {{E::started(d1), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::displaysListed({display(1, true, 1280)}), {A::restart(1, R::displayReconfigured, 0, 1)}},
                    {E::restartSucceeded(display(1, true, 1280)), {}}},
                   S::Running{display(1, true, 1280)}, 1, 1});

    // Neither listed display is the main one, so 3 is chosen over 7 although 7 is listed first.
    all.push_back({"a reconfiguration that removed the display restarts on the smallest identifier",
                   {{E::started(display(5)), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::displaysListed({display(7), display(3)}), {A::restart(3, R::displayReconfigured, 0, 1)}}},
                   S::Restarting{3, 0, R::displayReconfigured}, 1, 0});

    // The main flag ranks above the identifier: 9 is the largest of the three and still wins.
    all.push_back({"a reconfiguration that removed the display restarts on the main one",
                   {{E::started(display(5)), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::displaysListed({display(7), display(3), display(9, true)}),
                     {A::restart(9, R::displayReconfigured, 0, 1)}}},
                   S::Restarting{9, 0, R::displayReconfigured}, 1, 0});

    // The first empty list turns the check into a recovery at attempt 1 with 500 ms, the second
    // makes it attempt 2 with 1 s. No restart was asked for, so both counters stay at 0.
    all.push_back({"a reconfiguration that left no display waits and lists again",
                   {{E::started(d1), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::displaysListed({}), {A::requery(500ms)}},
                    {E::displaysListed({}), {A::requery(1s)}}},
                   S::Recovering{1, 2, R::displayReconfigured}, 0, 0});

    // The stop asks for no second list, because one is on its way, but it replaces the reason. The
    // unchanged d1 would have kept a healthy stream running; after the stop it leads to a restart.
    all.push_back({"a stop while checking waits for the pending list",
                   {{E::started(d1), {}},
                    {E::displayReconfigured(), {A::requery(500ms)}},
                    {E::streamStopped(-3815), {}},
                    {E::displaysListed({d1}), {A::restart(1, R::streamStopped, 0, 1)}}},
                   S::Restarting{1, 0, R::streamStopped}, 1, 0});

    // The failure raises the attempt from 1 to 2, hence the wait of backoff(2) = 1 s, and keeps
    // the original reason. The total reaches 2 while the streak stays 0, since neither restart
    // succeeded.
    all.push_back({"a failed restart with a retryable code counts an attempt",
                   {{E::startFailed(-3815, 1), {A::requery(500ms)}},
                    {E::displaysListed({d1}), {A::restart(1, R::startFailed, 1, 1)}},
                    {E::restartFailed(-3814), {A::requery(1s)}},
                    {E::displaysListed({d1}), {A::restart(1, R::startFailed, 2, 2)}}},
                   S::Restarting{1, 2, R::startFailed}, 2, 0});

    all.push_back({"a failed restart with another code gives up",
                   {{E::startFailed(-3815, 1), {A::requery(500ms)}},
                    {E::displaysListed({d1}), {A::restart(1, R::startFailed, 1, 1)}},
                    {E::restartFailed(-1), {A::giveUp("capture could not restart, code -1")}}},
                   S::Stopped{}, 1, 0});

    // Attempt 10 failing once more gives up at once (11 > 10).
    std::vector<Step> lastAttempt{{E::startFailed(-3815, 1), {A::requery(500ms)}}};
    // These empty lists raise the attempt to 10 without any restart, which is why the restart
    // below carries attempt 10 but a total of 1.
    for (int attempt = 2; attempt <= 10; ++attempt) {
        lastAttempt.push_back({E::displaysListed({}), {A::requery(CaptureRestartMachine::backoff(attempt))}});
    }
    lastAttempt.push_back({E::displaysListed({d1}), {A::restart(1, R::startFailed, 10, 1)}});
    lastAttempt.push_back({E::restartFailed(-3814), {A::giveUp("no display available after 10 attempts")}});
    all.push_back({"a failed restart on the tenth attempt gives up", lastAttempt, S::Stopped{}, 1, 0});

    // Stopped is final: unlike Idle, it is not left even by a new start.
    all.push_back({"after the session ended nothing happens and the counters stay",
                   concat(runningAfterRestarts(2),
                          {{E::sessionEnded(), {}},
                           {E::streamStopped(-3815), {}},
                           {E::displayReconfigured(), {}},
                           {E::started(d2), {}},
                           {E::displaysListed({d1}), {}}}),
                   S::Stopped{}, 2, 2});
    return all;
}

TEST(CaptureRestartMachineTest, ScenariosFollowTheTransitionTable) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        CaptureRestartMachine machine;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            // Taken before the event is handled, so a failure names the state in which the event
            // arrived.
            SCOPED_TRACE("step " + std::to_string(i) + " in " + machine.state().description());
            auto actions = machine.handle(step.event);
            // Must end the test on a mismatch, because the loop below uses one index for both
            // lists.
            ASSERT_EQ(actions.size(), step.actions.size());
            for (std::size_t k = 0; k < actions.size(); ++k) {
                EXPECT_EQ(actions[k], step.actions[k])
                    << actions[k].description() << " != " << step.actions[k].description();
            }
        }
        EXPECT_EQ(machine.state(), scenario.finalState) << machine.state().description();
        EXPECT_EQ(machine.restartCount(), scenario.restartCount);
        EXPECT_EQ(machine.consecutiveRestarts(), scenario.consecutiveRestarts);
    }
}

TEST(CaptureRestartMachineTest, BackoffRetryableCodesAndReasonTexts) {
    // Attempts below 1 wait as long as the first. From there the wait doubles until attempt 5
    // reaches 8 s, where it stays.
    const std::vector<std::pair<int, std::chrono::milliseconds>> waits{
        {-1, 500ms}, {0, 500ms}, {1, 500ms}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 8s}, {40, 8s}};
    for (auto [attempt, wait] : waits) EXPECT_EQ(CaptureRestartMachine::backoff(attempt), wait) << attempt;
    // Ten attempts: 0.5 + 1 + 2 + 4 + six times 8 seconds.
    EXPECT_EQ(CaptureRestartMachine::patience(), 55500ms);

    EXPECT_TRUE(CaptureRestartMachine::isRetryable(-3815));
    EXPECT_TRUE(CaptureRestartMachine::isRetryable(-3814));
    EXPECT_FALSE(CaptureRestartMachine::isRetryable(-3801));
    EXPECT_FALSE(CaptureRestartMachine::isRetryable(0));

    for (auto reason : {R::streamStopped, R::displayReconfigured, R::startFailed}) {
        EXPECT_EQ(captureRestartReasonFromString(toString(reason)), reason);
    }
    // A text that names no reason gives nullopt instead of falling back to a default one.
    EXPECT_EQ(captureRestartReasonFromString("StreamStopped"), std::nullopt);
    EXPECT_EQ(captureRestartReasonFromString(""), std::nullopt);
}

}  // namespace
}  // namespace velto
