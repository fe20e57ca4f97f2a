/*
 * Checks the two per-session tables of the diagnostics, video path and readiness: how their
 * entries become text lines and when a change notifies observers. The first test stores entries
 * out of order and reads the lines back, and the second counts notifications per table. Storing
 * one entry notifies even if it is equal, whereas assigning a whole table notifies only if it
 * differs.
 */
#include "VeltoHost/Diagnostics/HostDiagnostics.h"

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::host;

namespace {

UUID uuid(const char* text) { return *UUID::fromString(text); }

// Sorts before the next identifier. The first test stores the higher one first, so lines in
// insertion order would fail.
const UUID low = uuid("0A000000-0000-4000-8000-000000000000");
const UUID high = uuid("F0000000-0000-4000-8000-000000000000");

HostReadinessSnapshot locked() { return {DisplayPresence::present(1), DisplayReadiness::locked(), 1, {}}; }

}  // namespace

TEST(HostDiagnostics, LinesFollowTheIdentifiersWhateverTheOrderOfUpdates) {
    HostDiagnostics diagnostics;
    EXPECT_TRUE(diagnostics.videoPathLines().empty());
    EXPECT_TRUE(diagnostics.readinessLines().empty());

    diagnostics.setVideoPath(VideoPathVerdict::healthy(), high);
    diagnostics.setVideoPath(VideoPathVerdict::pending(), low);
    diagnostics.setReadiness(locked(), high);
    diagnostics.setReadiness(HostReadinessSnapshot{}, low);
    // Replaces the healthy verdict stored for the same identifier, so the table still gives one
    // line per session. Both faults share that line, separated by a comma.
    diagnostics.setVideoPath(
        VideoPathVerdict::faulted({VideoPathFault::notH264("video/VP8"), VideoPathFault::sizeUnavailable()}), high);

    EXPECT_EQ(diagnostics.videoPathLines(),
              (std::vector<std::string>{"Video: starting",
                                        "Video: FAULT codec video/VP8, not H.264, encoded size unavailable"}));
    EXPECT_EQ(diagnostics.readinessLines(),
              (std::vector<std::string>{"no display present, not ready: display asleep or not capturable",
                                        "1 display present, not ready: session locked"}));

    // Removing an unknown identifier must leave the other entries alone.
    diagnostics.removeSession(uuid("00000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(diagnostics.videoPathLines().size(), 2u);
    diagnostics.removeSession(low);
    EXPECT_EQ(diagnostics.videoPathLines().size(), 1u);
    EXPECT_EQ(diagnostics.readinessLines(), std::vector<std::string>{"1 display present, not ready: session locked"});
}

TEST(HostDiagnostics, EntryUpdatesAlwaysNotifyEqualWholeTablesNever) {
    HostDiagnostics diagnostics;
    int videoChanges = 0, readinessChanges = 0;
    diagnostics.addObserver(HostDiagnostics::Table::videoPath, [&] { ++videoChanges; });
    auto token = diagnostics.addObserver(HostDiagnostics::Table::readiness, [&] { ++readinessChanges; });

    diagnostics.setVideoPath(VideoPathVerdict::pending(), low);
    diagnostics.setVideoPath(VideoPathVerdict::pending(), low);
    EXPECT_EQ(videoChanges, 2) << "storing the same verdict notifies";
    EXPECT_EQ(readinessChanges, 0);

    diagnostics.assignVideoPath({{low, VideoPathVerdict::pending()}});
    EXPECT_EQ(videoChanges, 2) << "an equal whole table is stored silently";
    diagnostics.assignVideoPath({{low, VideoPathVerdict::healthy()}});
    EXPECT_EQ(videoChanges, 3);

    diagnostics.setReadiness(locked(), low);
    diagnostics.assignReadiness({{low, locked()}});
    EXPECT_EQ(readinessChanges, 1);
    diagnostics.removeSession(high);
    // The sum is still the 3 video changes and 1 readiness change from above.
    EXPECT_EQ(videoChanges + readinessChanges, 4) << "an unknown identifier changes nothing";
    // This session has an entry in both tables, so each observer is told once.
    diagnostics.removeSession(low);
    EXPECT_EQ(videoChanges, 4);
    EXPECT_EQ(readinessChanges, 2);

    diagnostics.removeObserver(token);
    // The entry was removed above, so this is a real change. The count stays at 2 only because the
    // observer is gone.
    diagnostics.setReadiness(locked(), low);
    EXPECT_EQ(readinessChanges, 2);
}
