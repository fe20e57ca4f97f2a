/*
 * Checks how the state of the host is boiled down to one readiness value and one line of text. A
 * probe made of three callbacks answers for the recording permission, the session lock and display
 * sleep; make() combines these with the captured display and the list of displays, and
 * readinessFor() picks the first reason that applies. The snapshot's description joins the number
 * of displays to that reason. The probe's callbacks are plain lambdas here, so no real display or
 * login session is needed.
 */
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"

#include <gtest/gtest.h>

#include "VeltoHost/Readiness/SystemHostStateProbe.h"

using namespace velto;
using namespace velto::host;

namespace {

// Only the id, the name and the main flag differ between displays made here.
DisplayDescriptor display(std::uint32_t id, bool isMain) {
    return {id, isMain ? "LEFT" : "RIGHT", 1920, 1080, 1920, 1080, 1, isMain, 1};
}

const std::vector<DisplayDescriptor> two = {display(1, true), display(2, false)};

}  // namespace

// The first rows leave the weaker reasons switched on as well, so they prove the order: a denied
// permission wins over a lock, and a lock over sleep. No captured display, or one whose id is not
// in the list (7 against 1 and 2), reads the same as asleep. Ready is what is left when nothing
// else applies.
TEST(HostReadinessSnapshot, ReadinessPrecedence) {
    struct Row {
        const char* name;
        bool granted, locked, asleep;
        std::optional<std::uint32_t> active;
        std::vector<DisplayDescriptor> displays;
        DisplayReadiness expected;
        std::string text;
    };
    const Row rows[] = {
        {"denied beats locked", false, true, true, 1, two, DisplayReadiness::permissionDenied(),
         "not ready: Screen Capture denied"},
        {"locked beats asleep", true, true, true, 1, two, DisplayReadiness::locked(), "not ready: session locked"},
        {"asleep", true, false, true, 1, two, DisplayReadiness::asleep(), "not ready: display asleep or not capturable"},
        {"nothing captured", true, false, false, std::nullopt, two, DisplayReadiness::asleep(),
         "not ready: display asleep or not capturable"},
        {"captured display gone", true, false, false, 7, two, DisplayReadiness::asleep(),
         "not ready: display asleep or not capturable"},
        {"ready", true, false, false, 2, two, DisplayReadiness::ready(2, two), "ready on display 2"},
    };
    for (const auto& row : rows) {
        auto readiness =
            HostReadinessSnapshot::readinessFor(row.granted, row.locked, row.asleep, row.active, row.displays);
        EXPECT_EQ(readiness, row.expected) << row.name;
        EXPECT_EQ(readinessText(readiness), row.text) << row.name;
    }
}

// The order of the questions is part of the check. The list of asked names is compared right after
// the first make(), because the later snapshots use the same probe and add to it.
TEST(HostReadinessSnapshot, MakeAsksEveryCheckInOrderAndDescribesItself) {
    std::vector<std::string> asked;
    SystemHostStateProbe probe{
        [&] { asked.push_back("recording"); return true; },
        [&] { asked.push_back("locked"); return false; },
        [&] { asked.push_back("asleep"); return false; },
    };
    auto snapshot = HostReadinessSnapshot::make(probe, 1, two);
    EXPECT_EQ(asked, (std::vector<std::string>{"recording", "locked", "asleep"}));
    EXPECT_EQ(snapshot.presence, DisplayPresence::present(2));
    EXPECT_EQ(snapshot.readiness, DisplayReadiness::ready(1, two));
    EXPECT_EQ(snapshot.activeDisplayID, 1u);
    EXPECT_EQ(snapshot.description(), "2 displays present, ready on display 1");

    // With every check passed, an empty display list and no captured display still end as asleep.
    // This and the next case also cover the wording for none and for one display.
    auto lonely = HostReadinessSnapshot::make(probe, std::nullopt, {});
    EXPECT_EQ(lonely.description(), "no display present, not ready: display asleep or not capturable");
    auto single = HostReadinessSnapshot::make(probe, 2, {display(2, true)});
    EXPECT_EQ(single.description(), "1 display present, ready on display 2");
}

// The displays are compared position by position, so the same two in the other order make a
// different snapshot. b is set back to a in between, so each inequality has a single cause.
TEST(HostReadinessSnapshot, EqualityIncludesDisplayOrder) {
    HostReadinessSnapshot a{DisplayPresence::present(2), DisplayReadiness::asleep(), 1, two};
    auto b = a;
    EXPECT_EQ(a, b);
    b.displays = {two[1], two[0]};
    EXPECT_NE(a, b);
    b = a;
    b.activeDisplayID.reset();
    EXPECT_NE(a, b);
}

// A lock state nobody can read counts as locked (input fails closed) and the client is told
// "locked", but the menu line says what is known; a permission or a known lock still comes first.
TEST(HostReadinessSnapshot, AnUnknownLockStateIsToldAsUnknown) {
    struct Row {
        const char* name;
        bool granted;
        SessionLock lock;
        DisplayReadiness expected;
        std::string description;
    };
    // The first two rows share the readiness sent on and differ only in the description. The third
    // shows that a denied permission hides the unknown lock in both.
    const Row rows[] = {
        {"unknown", true, SessionLock::State::unknown, DisplayReadiness::locked(),
         "2 displays present, not ready: lock state unknown (no login manager)"},
        {"known locked", true, SessionLock::State::locked, DisplayReadiness::locked(),
         "2 displays present, not ready: session locked"},
        {"unknown, recording denied", false, SessionLock::State::unknown, DisplayReadiness::permissionDenied(),
         "2 displays present, not ready: Screen Capture denied"},
        {"unlocked", true, SessionLock::State::unlocked, DisplayReadiness::ready(1, two),
         "2 displays present, ready on display 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SystemHostStateProbe probe{[&] { return row.granted; }, [&] { return row.lock; }, [] { return false; }};
        auto snapshot = HostReadinessSnapshot::make(probe, 1, two);
        EXPECT_EQ(snapshot.readiness, row.expected);
        EXPECT_EQ(snapshot.description(), row.description);
        // The display is awake in every row, so the answer turns on the lock here: unknown counts
        // as not available, just like locked.
        EXPECT_EQ(probe.screenAvailable(), row.lock.state() == SessionLock::State::unlocked);
    }
}
