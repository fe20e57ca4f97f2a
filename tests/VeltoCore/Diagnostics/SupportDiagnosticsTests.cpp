/*
 * Checks the in-memory recorder of support events and the JSON report it exports. Events pass a
 * range check and a rate limit, are stamped with a time that never goes back, and leave again
 * through the event limit or their age. The report sums up the events it includes and leaves out
 * the oldest when it would grow too large. Most tests drive a hand-set clock, so ages and limits
 * come out exact.
 */
#include "VeltoCore/Diagnostics/SupportDiagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class SupportDiagnosticsTest : public ::testing::Test {
protected:
    // The order of these members matters: the recorder is built from the clock, which reads this
    // variable through the fixture.
    double now = 1000;
    SupportDiagnostics::Clock clock = [this] { return now; };
    // The arguments are the event limit, the retention in seconds, the events allowed per second
    // and the report size limit in bytes.
    SupportDiagnostics recorder{128, 900, 16, 32768, clock};

    static JSON report(SupportDiagnostics& r) { return parseJSON(r.exportForUserRequest()); }
    JSON report() { return report(recorder); }

    // Spaced so the rate limit never refuses them.
    void recordSpaced(SupportDiagnostics& r, const SupportEvent& event, int count) {
        // Steps of 0.1 s put about ten events in a second, below the limit of 16. The clock also
        // moves after the last event, so 20 events advance it by 2 s.
        for (int i = 0; i < count; ++i) {
            r.record(event);
            now += 0.1;
        }
    }
};

// The positions matter because the reports list stages and routes in this order and later tests
// index into them. Each text must read back to its own value, and unknown or empty text gives
// none.
TEST(SupportVocabulary, ListsCasesInOrderAndReadsTheirWireTexts) {
    EXPECT_EQ(toString(allSupportFailures().front()), "authentication");
    EXPECT_EQ(toString(allSupportFailures().back()), "unknown");
    EXPECT_EQ(toString(allSupportRoutes()[3]), "directInternet");
    EXPECT_EQ(toString(allSupportStages()[8]), "captureWindowServerToCallback");
    for (auto f : allSupportFailures()) EXPECT_EQ(supportFailureFromString(toString(f)), f);
    for (auto r : allSupportRoutes()) EXPECT_EQ(supportRouteFromString(toString(r)), r);
    for (auto s : allSupportStages()) EXPECT_EQ(supportStageFromString(toString(s)), s);
    EXPECT_EQ(supportRouteFromString("relayudp"), std::nullopt);
    EXPECT_EQ(supportStageFromString(""), std::nullopt);
    EXPECT_EQ(supportFailureFromString("protocol"), std::nullopt);
}

TEST(SupportDiagnosticsLimits, AreClampedIntoTheirRanges) {
    struct Case {
        std::int64_t events;
        double retention;
        std::int64_t perSecond;
        std::int64_t bytes;
        std::int64_t wantEvents;
        double wantRetention;
        std::int64_t wantPerSecond;
        std::int64_t wantBytes;
    };
    // The ranges are 1 to 256 events, 1 to 3600 s, 1 to 60 events per second and 1024 to 65536
    // bytes. A retention that is not finite falls back to 900 s instead of going to the nearest
    // limit, so infinity does not become 3600.
    const Case cases[] = {
        {0, 0.5, 0, 10, 1, 1, 1, 1024},
        {1000, 7200, 100, 1'000'000, 256, 3600, 60, 65536},
        {-5, inf, -1, -1, 1, 900, 1, 1024},
        {128, -inf, 16, 32768, 128, 900, 16, 32768},
        {256, nan, 60, 65536, 256, 900, 60, 65536},
    };
    for (const auto& c : cases) {
        SupportDiagnostics r(c.events, c.retention, c.perSecond, c.bytes, [] { return 0.0; });
        EXPECT_EQ(r.maximumEvents(), c.wantEvents);
        EXPECT_EQ(r.retentionSeconds(), c.wantRetention);
        EXPECT_EQ(r.maximumEventsPerSecond(), c.wantPerSecond);
        EXPECT_EQ(r.maximumExportBytes(), c.wantBytes);
    }
    auto& shared = SupportDiagnostics::shared();
    // Every call must return the same object, and the values below are its default limits.
    EXPECT_EQ(&shared, &SupportDiagnostics::shared());
    EXPECT_EQ(shared.maximumEvents(), 128);
    EXPECT_EQ(shared.retentionSeconds(), 900);
    EXPECT_EQ(shared.maximumEventsPerSecond(), 16);
    EXPECT_EQ(shared.maximumExportBytes(), 32768);
}

TEST_F(SupportDiagnosticsTest, EmptyReportIsCompactSortedAndComplete) {
    std::string text = stringOf(recorder.exportForUserRequest());
    std::string stages;
    // The expected lists are built from the vocabulary, so they follow its order. Stages and
    // routes without samples are still listed with a count of zero, and the keys within each
    // object are sorted.
    for (auto stage : allSupportStages()) {
        if (!stages.empty()) stages += ",";
        stages += R"({"sampleCount":0,"stage":")" + std::string(toString(stage)) + R"("})";
    }
    std::string routes;
    for (auto route : allSupportRoutes()) {
        if (!routes.empty()) routes += ",";
        routes += R"({"route":")" + std::string(toString(route)) + R"(","sampleCount":0})";
    }
    EXPECT_EQ(text, R"({"connectionEndedCount":0,"connectionReadyCount":0,"connectionStartedCount":0,)"
                    R"("droppedEventCount":0,"events":[],"exportOmittedEventCount":0,"failureCount":0,)"
                    R"("formatVersion":1,"memoryOnly":true,"retainedEventCount":0,"route":"unknown",)"
                    R"("routeSamples":[)" + routes + R"(],"stages":[)" + stages + "]}");
}

TEST_F(SupportDiagnosticsTest, LatencyOutsideZeroToTenMinutesIsDroppedNotKept) {
    // Both ends of the range are allowed: 0 and 600000 ms are kept, while 600000.001 ms is
    // refused.
    const double kept[] = {0, 600'000, 12.5};
    const double refused[] = {600'000.001, -0.5, inf, -inf, nan};
    for (double ms : kept) recordSpaced(recorder, SupportEvent::latency(SupportStage::encode, ms), 1);
    for (double ms : refused) recordSpaced(recorder, SupportEvent::latency(SupportStage::encode, ms), 1);

    JSON r = report();
    // The eight events are spaced out and fewer than 16, so all five drops come from the range
    // check.
    EXPECT_EQ(r["droppedEventCount"], 5);
    ASSERT_EQ(r["events"].size(), 3u);
    EXPECT_EQ(r["events"][0]["milliseconds"], 0.0);
    EXPECT_EQ(r["events"][1]["milliseconds"], 600'000.0);
    // Compares the whole object, so any extra key would fail. The event is 0.6 s old by now, which
    // is cut to 0.
    EXPECT_EQ(r["events"][2], (JSON{{"ageSeconds", 0}, {"kind", "latency"}, {"stage", "encode"}, {"milliseconds", 12.5}}));
    const JSON& encode = r["stages"][1];
    EXPECT_EQ(encode["stage"], "encode");
    EXPECT_EQ(encode["sampleCount"], 3);
    EXPECT_DOUBLE_EQ(encode["meanMilliseconds"].get<double>(), (0 + 600'000 + 12.5) / 3);
    EXPECT_EQ(encode["maximumMilliseconds"], 600'000.0);
    // A stage without samples has no mean at all, not a zero that could be taken for a
    // measurement.
    EXPECT_FALSE(r["stages"][0].contains("meanMilliseconds"));
}

TEST_F(SupportDiagnosticsTest, AdmitsAtMostSixteenEventsPerSecond) {
    // Records from 1000 to 1000.8 s. The first 16 are admitted and the last is refused, because
    // the first admission is still less than a second old.
    for (int i = 0; i < 17; ++i) {
        recorder.record(SupportEvent::failure(SupportFailure::network));
        now += 0.05;  // all 17 within 0.85 s
    }
    JSON r = report();
    EXPECT_EQ(r["retainedEventCount"], 16);
    EXPECT_EQ(r["failureCount"], 16);
    EXPECT_EQ(r["droppedEventCount"], 1);

    now = 1000.999;
    recorder.record(SupportEvent::connectionReady());
    EXPECT_EQ(report()["droppedEventCount"], 2);
    // The admission at 1000 s has left the window and 15 remain, so one more fits. The two refused
    // events must not occupy places in the window, or this one would be refused too.
    now = 1001;  // one second after the first admission
    recorder.record(SupportEvent::connectionReady());
    r = report();
    EXPECT_EQ(r["droppedEventCount"], 2);
    EXPECT_EQ(r["connectionReadyCount"], 1);
}

TEST_F(SupportDiagnosticsTest, EventLimitPushesOutTheOldest) {
    recorder.record(SupportEvent::route(SupportRoute::direct));
    now += 0.1;
    // These 128 events take 12.8 s, far less than the retention, so only the event limit can
    // remove the route event.
    recordSpaced(recorder, SupportEvent::connectionStarted(), 128);
    JSON r = report();
    EXPECT_EQ(r["retainedEventCount"], 128);
    EXPECT_EQ(r["connectionStartedCount"], 128);
    EXPECT_EQ(r["droppedEventCount"], 1);
    // Sample counts cover the retained events only, so the route that was pushed out no longer
    // counts.
    EXPECT_EQ(r["routeSamples"][1]["sampleCount"], 0);
}

TEST_F(SupportDiagnosticsTest, ForgetsEventsAfterRetentionWithoutCountingThem) {
    recorder.record(SupportEvent::failure(SupportFailure::capture));
    now = 1000 + 899.9;
    EXPECT_EQ(report()["retainedEventCount"], 1);
    // An event is gone once its age reaches the retention exactly. Expiry is normal, so it does
    // not add to the dropped count.
    now = 1000 + 900;
    JSON r = report();
    EXPECT_EQ(r["retainedEventCount"], 0);
    EXPECT_EQ(r["droppedEventCount"], 0);
}

TEST_F(SupportDiagnosticsTest, TimeNeverRunsBackwards) {
    recorder.record(SupportEvent::connectionStarted());
    // A reading that goes back or is not a number leaves the time at the latest good value. All
    // three events are therefore stamped 1000 and are 3.5 s old at the report, which is cut to 3.
    now = 500;  // clock stepped back
    recorder.record(SupportEvent::connectionReady());
    now = nan;
    recorder.record(SupportEvent::connectionEnded());
    now = 1003.5;
    JSON r = report();
    ASSERT_EQ(r["events"].size(), 3u);
    for (const auto& event : r["events"]) EXPECT_EQ(event["ageSeconds"], 3);

    // A clock that has never read a number stamps at 0; ages stay at 0, never negative.
    double reading = nan;
    SupportDiagnostics r2(128, 900, 16, 32768, [&] { return reading; });
    r2.record(SupportEvent::connectionStarted());
    reading = 2.9;
    r2.record(SupportEvent::connectionEnded());
    // The time stays at 2.9 s despite this reading, which makes the two ages 2.9 s, cut to 2, and
    // 0.
    reading = -50;
    JSON second = report(r2);
    EXPECT_EQ(second["events"][0]["ageSeconds"], 2);
    EXPECT_EQ(second["events"][1]["ageSeconds"], 0);
}

TEST_F(SupportDiagnosticsTest, AgeIsCutTowardZeroAndCappedAtAnHour) {
    // The longest retention is used so that the event is still kept after almost an hour.
    SupportDiagnostics longLived(128, 3600, 16, 32768, clock);
    longLived.record(SupportEvent::connectionStarted());
    now += 2.9;
    EXPECT_EQ(report(longLived)["events"][0]["ageSeconds"], 2);
    // Rounding would give 3600 here, so the expected 3599 shows that the fraction is cut off.
    now += 3597.0;  // 3599.9 s
    EXPECT_EQ(report(longLived)["events"][0]["ageSeconds"], 3599);
}

TEST_F(SupportDiagnosticsTest, CurrentRouteBelongsToTheCurrentConnectionOnly) {
    recordSpaced(recorder, SupportEvent::connectionStarted(), 1);
    recordSpaced(recorder, SupportEvent::route(SupportRoute::relayTLS), 1);
    EXPECT_EQ(report()["route"], "relayTLS");
    // Ending the connection resets the current route, but the route event itself is still retained
    // and still counted in the samples.
    recordSpaced(recorder, SupportEvent::connectionEnded(), 1);
    JSON r = report();
    EXPECT_EQ(r["route"], "unknown");
    EXPECT_EQ(r["routeSamples"][5], (JSON{{"route", "relayTLS"}, {"sampleCount", 1}}));

    recordSpaced(recorder, SupportEvent::connectionStarted(), 1);
    recordSpaced(recorder, SupportEvent::route(SupportRoute::lan), 1);
    // An event of another kind after the route must not change the current route.
    recordSpaced(recorder, SupportEvent::latency(SupportStage::network, 3), 1);
    EXPECT_EQ(report()["route"], "lan");
}

TEST_F(SupportDiagnosticsTest, LeavesOutTheOldestEventsToFitTheSizeButKeepsThem) {
    // Allows 256 events and 60 per second, so that of the limits only the 1024-byte report size
    // matters for these 41 events.
    SupportDiagnostics small(256, 900, 60, 1024, clock);
    recordSpaced(small, SupportEvent::failure(SupportFailure::authentication), 1);
    // One third prints with many digits, which makes each event long enough to fill the small
    // report quickly.
    recordSpaced(small, SupportEvent::latency(SupportStage::rendererSubmission, 1.0 / 3), 40);

    Bytes bytes = small.exportForUserRequest();
    EXPECT_LE(bytes.size(), 1024u);
    JSON r = parseJSON(bytes);
    std::int64_t omitted = r["exportOmittedEventCount"];
    std::int64_t retained = r["retainedEventCount"];
    EXPECT_GT(omitted, 0);
    // The retained count in the report covers only the events it includes, so together with the
    // omitted ones it gives all 41 recorded.
    EXPECT_EQ(omitted + retained, 41);
    EXPECT_EQ(r["events"].size(), std::size_t(retained));
    EXPECT_EQ(r["failureCount"], 0);  // the failure was the oldest
    EXPECT_EQ(r["stages"][9]["sampleCount"], retained);
    EXPECT_EQ(r["droppedEventCount"], 0);

    // Exactly the largest report that fits: one event more would not.
    SupportDiagnostics roomy(256, 900, 60, 65536, clock);
    // Holds one event more than the small report did, with a size limit high enough to keep them
    // all. Its report passes 1024 bytes, so the small one did not omit more than it had to.
    recordSpaced(roomy, SupportEvent::latency(SupportStage::rendererSubmission, 1.0 / 3), int(retained) + 1);
    EXPECT_GT(roomy.exportForUserRequest().size(), 1024u);

    // A second export omits the same number, which shows that fitting the report did not delete
    // the events from the recorder.
    EXPECT_EQ(parseJSON(small.exportForUserRequest())["exportOmittedEventCount"], omitted);
}

TEST_F(SupportDiagnosticsTest, FractionalMillisecondsReadBackExactly) {
    // The sum is 0.30000000000000004 as a double, so printing too few digits would read back as a
    // different number.
    recorder.record(SupportEvent::latency(SupportStage::decode, 0.1 + 0.2));
    JSON r = report();
    EXPECT_EQ(r["events"][0]["milliseconds"].get<double>(), 0.1 + 0.2);
    EXPECT_EQ(r["stages"][3]["meanMilliseconds"].get<double>(), 0.1 + 0.2);
}

TEST_F(SupportDiagnosticsTest, ClearForgetsEverythingIncludingTheTimeBase) {
    recordSpaced(recorder, SupportEvent::failure(SupportFailure::audio), 20);
    // All 20 come at the same instant, so at least four exceed the limit of 16 and give clear() a
    // dropped count to reset.
    for (int i = 0; i < 20; ++i) recorder.record(SupportEvent::failure(SupportFailure::audio));
    EXPECT_GT(report()["droppedEventCount"], 0);
    recorder.clear();
    EXPECT_EQ(report()["events"], JSON::array());

    recorder.clear();
    // If the latest time survived the clear, this event would be stamped near 1002 and show an age
    // of 0 instead of 2.
    now = 10;  // earlier than anything seen before the clear
    recorder.record(SupportEvent::connectionStarted());
    now = 12;
    JSON r = report();
    EXPECT_EQ(r["droppedEventCount"], 0);
    ASSERT_EQ(r["events"].size(), 1u);
    EXPECT_EQ(r["events"][0]["ageSeconds"], 2);
}

TEST_F(SupportDiagnosticsTest, CallsFromManyThreadsAreSerialised) {
    // The clock stands still, so the one-second window never moves on and exactly 60 events can be
    // admitted in the whole test.
    SupportDiagnostics r(256, 900, 60, 65536, [] { return 5.0; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                r.record(SupportEvent::connectionReady());
                // Exports run between the records of other threads, so reading the events is
                // exercised against concurrent changes.
                if (i % 10 == 0) (void)r.exportForUserRequest();
            }
        });
    }
    // All threads must be finished before the final report, which expects every call to be
    // counted.
    for (auto& thread : threads) thread.join();
    JSON out = report(r);
    EXPECT_EQ(out["retainedEventCount"], 60);
    // Four threads record 50 events each; of these 200, 60 are admitted and 140 dropped. A lost
    // update in either counter would break the sum.
    EXPECT_EQ(out["droppedEventCount"], 140);
}

}  // namespace
}  // namespace velto
