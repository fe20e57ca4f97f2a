/*
 * Feeds hand-made WebRTC statistics reports to PeerSupportMetrics::make and checks the route,
 * round trip and mean encode and decode times it derives. The route comes from following ids: a
 * transport entry or a flag leads to a candidate pair, and the pair leads to its local and remote
 * candidates. Values that are missing or not believable must give an empty field, not a zero. The
 * last test passes finished metrics to a SupportDiagnostics recorder and reads the events back
 * from its JSON export.
 */
#include "VeltoTransport/Peer/PeerSupportMetrics.h"

#include <gtest/gtest.h>

#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoCore/Support/JSON.h"

using namespace velto;
using namespace velto::transport;

namespace {

using Values = std::map<std::string, PeerStatisticsEntry::Value>;

// An entry does not hold its own id; that is the key under which a report stores it, and pairs and
// transports refer to that key.
PeerStatisticsEntry entry(std::string type, Values values) { return {std::move(type), std::move(values)}; }

// The selected value is passed as a variant, not a bool, so that rows can also give it as a
// number. The round trip is in seconds, so the default of 0.025 is expected back as 25 ms.
PeerStatisticsEntry pair(std::string local, std::string remote, std::string state, PeerStatisticsEntry::Value selected,
                         double rtt = 0.025) {
    return entry("candidate-pair", {{"localCandidateId", std::move(local)},
                                    {"remoteCandidateId", std::move(remote)},
                                    {"state", std::move(state)},
                                    {"selected", selected},
                                    {"currentRoundTripTime", rtt}});
}

// The entry type and the candidate type are separate arguments, which lets a row put an entry of
// the wrong type in the local or remote place.
PeerStatisticsEntry candidate(std::string type, std::string candidateType, Values extra = {}) {
    extra["candidateType"] = std::move(candidateType);
    return entry(std::move(type), std::move(extra));
}

// A connected host-to-host pair "P" with its two candidates.
PeerStatisticsReport directReport() {
    // The keys L and R must match the ids inside the pair, or the candidates are not found and the
    // route becomes unknown. The remote candidate is of type prflx, which still counts as direct.
    return {
        {"L", candidate("local-candidate", "host")},
        {"R", candidate("remote-candidate", "prflx")},
        {"P", pair("L", "R", "succeeded", true)},
    };
}

}  // namespace

TEST(PeerSupportMetrics, SelectedPairFoundBothWays) {
    struct Row {
        const char* name;
        PeerStatisticsReport report;
        // An empty route means that no single selected pair was found. That differs from
        // SupportRoute::unknown, where the pair is found but its candidates do not settle the
        // route.
        std::optional<SupportRoute> route;
        std::optional<double> rtt;
    };
    // Each call changes a fresh copy of the direct report, so no row sees another row's change.
    auto with = [](auto change) {
        auto report = directReport();
        change(report);
        return report;
    };
    // An unusable round trip empties that field alone and the route stays. The upper limit is
    // inclusive: 600 s gives 600000 ms, while 601 s gives nothing.
    const Row rows[] = {
        {"selected flag, no transport", directReport(), SupportRoute::direct, 25},
        {"selected flag as a number", with([](auto& r) { r["P"].values["selected"] = 1.0; }), SupportRoute::direct, 25},
        {"selected flag zero", with([](auto& r) { r["P"].values["selected"] = 0.0; }), std::nullopt, std::nullopt},
        {"two flagged pairs give none", with([](auto& r) { r["Q"] = pair("L", "R", "succeeded", true); }), std::nullopt,
         std::nullopt},
        {"a flagged pair still in progress does not count",
         with([](auto& r) { r["Q"] = pair("L", "R", "in-progress", true); }), SupportRoute::direct, 25},
        {"transport names the pair",
         with([](auto& r) {
             // With the flag cleared, the transport entry is the one way left to reach P.
             r["P"].values["selected"] = false;
             r["T"] = entry("transport", {{"selectedCandidatePairId", std::string("P")}});
         }),
         SupportRoute::direct, 25},
        {"transport names a pair still in progress: no fall-back to the flag",
         with([](auto& r) {
             // P is still flagged and succeeded here, yet the result is empty: once a transport
             // names a pair, the flags are not consulted, even if the named pair is unusable.
             r["Q"] = pair("L", "R", "in-progress", false);
             r["T"] = entry("transport", {{"selectedCandidatePairId", std::string("Q")}});
         }),
         std::nullopt, std::nullopt},
        {"transport names a missing pair",
         with([](auto& r) { r["T"] = entry("transport", {{"selectedCandidatePairId", std::string("X")}}); }),
         std::nullopt, std::nullopt},
        {"two transports agree",
         with([](auto& r) {
             // Several transports are fine as long as they name the same pair.
             r["T1"] = entry("transport", {{"selectedCandidatePairId", std::string("P")}});
             r["T2"] = entry("transport", {{"selectedCandidatePairId", std::string("P")}});
         }),
         SupportRoute::direct, 25},
        {"two transports name different pairs",
         with([](auto& r) {
             // Q has succeeded too, so both named pairs would be usable on their own; the
             // disagreement alone leaves the result empty, and P's flag does not break the tie.
             r["Q"] = pair("L", "R", "succeeded", false);
             r["T1"] = entry("transport", {{"selectedCandidatePairId", std::string("P")}});
             r["T2"] = entry("transport", {{"selectedCandidatePairId", std::string("Q")}});
         }),
         std::nullopt, std::nullopt},
        {"round trip of 601 s is not believed", with([](auto& r) { r["P"].values["currentRoundTripTime"] = 601.0; }),
         SupportRoute::direct, std::nullopt},
        {"round trip of 600 s is", with([](auto& r) { r["P"].values["currentRoundTripTime"] = 600.0; }),
         SupportRoute::direct, 600000},
        {"negative round trip", with([](auto& r) { r["P"].values["currentRoundTripTime"] = -0.001; }),
         SupportRoute::direct, std::nullopt},
        {"round trip given as text", with([](auto& r) { r["P"].values["currentRoundTripTime"] = std::string("0.025"); }),
         SupportRoute::direct, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto metrics = PeerSupportMetrics::make(row.report);
        EXPECT_EQ(metrics.route, row.route) << row.name;
        EXPECT_EQ(metrics.roundTripMilliseconds, row.rtt) << row.name;
    }
}

TEST(PeerSupportMetrics, RouteOfTheSelectedPair) {
    struct Row {
        const char* name;
        PeerStatisticsEntry local, remote;
        SupportRoute route;
    };
    // This remote candidate is not a relay, so in the relay rows that use it the answer rests on
    // the local candidate.
    const auto host = candidate("remote-candidate", "host");
    // Relay protocol and URL scheme are matched without regard to case, and a turns: URL gives TLS
    // even where the protocol says tcp. Plain tcp has no route of its own and comes out as
    // unknown. With a relay at both ends the two must agree: udp against a relay without values is
    // unknown, not udp.
    const Row rows[] = {
        {"host to prflx", candidate("local-candidate", "host"), candidate("remote-candidate", "prflx"), SupportRoute::direct},
        {"srflx to srflx", candidate("local-candidate", "srflx"), candidate("remote-candidate", "srflx"), SupportRoute::direct},
        {"host to an odd type", candidate("local-candidate", "host"), candidate("remote-candidate", "mdns"),
         SupportRoute::unknown},
        {"relay over udp", candidate("local-candidate", "relay", {{"relayProtocol", std::string("udp")}}), host,
         SupportRoute::relayUDP},
        {"relay over tls", candidate("local-candidate", "relay", {{"relayProtocol", std::string("TLS")}}), host,
         SupportRoute::relayTLS},
        {"turns url in capitals",
         candidate("local-candidate", "relay", {{"relayProtocol", std::string("tcp")}, {"url", std::string("TURNS:relay.example:443")}}),
         host, SupportRoute::relayTLS},
        {"relay over tcp", candidate("local-candidate", "relay", {{"relayProtocol", std::string("tcp")}}), host,
         SupportRoute::unknown},
        {"relay without values", candidate("local-candidate", "relay"), host, SupportRoute::unknown},
        {"two relays alike", candidate("local-candidate", "relay", {{"relayProtocol", std::string("udp")}}),
         candidate("remote-candidate", "relay", {{"url", std::string("turn:x")}, {"relayProtocol", std::string("udp")}}),
         SupportRoute::relayUDP},
        {"two relays differ", candidate("local-candidate", "relay", {{"relayProtocol", std::string("udp")}}),
         candidate("remote-candidate", "relay"), SupportRoute::unknown},
        {"local entry of the wrong type", candidate("remote-candidate", "host"), host, SupportRoute::unknown},
        {"candidate type missing", entry("local-candidate", {}), host, SupportRoute::unknown},
    };
    for (const auto& row : rows) {
        const PeerStatisticsReport report = {{"L", row.local}, {"R", row.remote}, {"P", pair("L", "R", "succeeded", true)}};
        EXPECT_EQ(PeerSupportMetrics::make(report).route, row.route) << row.name;
    }
    // The pair itself is found, so the route is unknown rather than empty although neither
    // candidate is in the report.
    EXPECT_EQ(PeerSupportMetrics::make({{"P", pair("L", "R", "succeeded", true)}}).route, SupportRoute::unknown);
}

TEST(PeerSupportMetrics, MeanTimePerFrame) {
    auto rtp = [](std::string type, Values values) { return entry(std::move(type), std::move(values)); };
    // Only o1 and o2 count, the latter marked as video by mediaType instead of kind. Together they
    // make 4 s over 400 frames, or 10 ms a frame. The others must be left out: o3 has no frames to
    // divide by, o4 is audio, and o5 has a negative time. Adding the 9 s of o3 alone would raise
    // the mean to 32.5 ms.
    const PeerStatisticsReport report = {
        {"o1", rtp("outbound-rtp", {{"kind", std::string("video")}, {"totalEncodeTime", 1.0}, {"framesEncoded", 100.0}})},
        {"o2", rtp("outbound-rtp", {{"mediaType", std::string("video")}, {"totalEncodeTime", 3.0}, {"framesEncoded", 300.0}})},
        {"o3", rtp("outbound-rtp", {{"kind", std::string("video")}, {"totalEncodeTime", 9.0}, {"framesEncoded", 0.0}})},
        {"o4", rtp("outbound-rtp", {{"kind", std::string("audio")}, {"totalEncodeTime", 9.0}, {"framesEncoded", 1.0}})},
        {"o5", rtp("outbound-rtp", {{"kind", std::string("video")}, {"totalEncodeTime", -1.0}, {"framesEncoded", 5.0}})},
    };
    const auto metrics = PeerSupportMetrics::make(report);
    EXPECT_EQ(metrics.encodeMilliseconds, 10.0);
    EXPECT_EQ(metrics.decodeMilliseconds, std::nullopt);  // the host receives no video
    EXPECT_EQ(metrics.route, std::nullopt);

    const PeerStatisticsReport audioOnly = {
        {"o", rtp("outbound-rtp", {{"kind", std::string("audio")}, {"totalEncodeTime", 1.0}, {"framesEncoded", 10.0}})}};
    EXPECT_EQ(PeerSupportMetrics::make(audioOnly).encodeMilliseconds, std::nullopt);

    // The decode time is 0.3 s over 200 frames, or 1.5 ms. As 0.3 has no exact binary form, the
    // result is compared with a small tolerance.
    const PeerStatisticsReport decoding = {
        {"i", rtp("inbound-rtp", {{"kind", std::string("video")}, {"totalDecodeTime", 0.3}, {"framesDecoded", 200.0}})},
        {"slow", rtp("outbound-rtp", {{"kind", std::string("video")}, {"totalEncodeTime", 601.0}, {"framesEncoded", 1.0}})}};
    const auto received = PeerSupportMetrics::make(decoding);
    // Reading an empty optional is undefined behaviour, so the test must stop here if the value is
    // missing.
    ASSERT_TRUE(received.decodeMilliseconds);
    EXPECT_DOUBLE_EQ(*received.decodeMilliseconds, 1.5);
    EXPECT_EQ(received.encodeMilliseconds, std::nullopt);  // 601 s a frame is not believed
}

TEST(PeerSupportMetrics, RecordsPresentFieldsInOrder) {
    // A new recorder for each call keeps events of an earlier export out of the next one, and its
    // fixed clock makes the export independent of the time of the run.
    auto exportedEvents = [](const PeerSupportMetrics& metrics) {
        SupportDiagnostics recorder(128, 900, 60, 32768, [] { return 1.0; });
        metrics.record(recorder);
        return parseJSON(recorder.exportForUserRequest())["events"];
    };
    // The fields are filled by position: route, round trip, encode, decode. The last three are all
    // numbers, so changing their order in the struct would still compile but put values under the
    // wrong stage.
    const auto onlyEncode = exportedEvents(PeerSupportMetrics{std::nullopt, std::nullopt, 4.5, std::nullopt});
    ASSERT_EQ(onlyEncode.size(), 1u);
    EXPECT_EQ(onlyEncode[0]["kind"], "latency");
    EXPECT_EQ(onlyEncode[0]["stage"], "encodeProcessingAverage");
    EXPECT_EQ(onlyEncode[0]["milliseconds"], 4.5);

    // With all four fields present, the events follow the order of the fields, the route first.
    const auto all = exportedEvents(PeerSupportMetrics{SupportRoute::relayTLS, 25.0, 4.5, 2.0});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["route"], "relayTLS");
    EXPECT_EQ(all[1]["stage"], "networkRoundTrip");
    EXPECT_EQ(all[2]["stage"], "encodeProcessingAverage");
    EXPECT_EQ(all[3]["stage"], "decodeProcessingAverage");

    // Empty metrics leave no events at all, not events with a zero or an unknown route.
    EXPECT_TRUE(exportedEvents(PeerSupportMetrics{}).empty());
}
