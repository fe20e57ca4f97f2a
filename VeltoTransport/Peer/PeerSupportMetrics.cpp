/*
 * Reduces one statistics report of a peer connection to a route, a round-trip time and two mean
 * times per video frame. PeerSupportMetrics::make first looks for the one candidate pair in use,
 * classifies the route from the two candidates that pair names and reads its round trip, then
 * averages encode and decode times over the video streams. A time that is missing, of another type
 * or out of range leaves its field absent instead of zero, and record skips absent fields. The
 * helpers keep no state; the pointers some return lead into the report, which must outlive them.
 */
#include "VeltoTransport/Peer/PeerSupportMetrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <vector>

#include "VeltoCore/Diagnostics/SupportDiagnostics.h"

namespace velto::transport {

namespace {

// Round trips and means beyond this many seconds are not believed.
constexpr double maxPlausibleSeconds = 600;

// The pointer leads into the entry's own map, so it holds only while the entry is unchanged.
const PeerStatisticsEntry::Value* valueOf(const PeerStatisticsEntry& entry, const std::string& key) {
    const auto found = entry.values.find(key);
    return found == entry.values.end() ? nullptr : &found->second;
}

// A value stored under the key but with another type counts as missing, so callers have a single
// case to test.
std::optional<std::string> text(const PeerStatisticsEntry& entry, const std::string& key) {
    const auto* value = valueOf(entry, key);
    const auto* s = value ? std::get_if<std::string>(value) : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<double> number(const PeerStatisticsEntry& entry, const std::string& key) {
    const auto* value = valueOf(entry, key);
    const auto* d = value ? std::get_if<double>(value) : nullptr;
    return d ? std::optional<double>(*d) : std::nullopt;
}

// The stack may report a boolean as a number; non-zero is true.
std::optional<bool> boolean(const PeerStatisticsEntry& entry, const std::string& key) {
    const auto* value = valueOf(entry, key);
    if (!value) return std::nullopt;
    if (const auto* b = std::get_if<bool>(value)) return *b;
    if (const auto* d = std::get_if<double>(value)) return *d != 0;
    return std::nullopt;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char beyond ASCII can have.
std::string lowercasedName(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Both bounds are included: 0 and 600 pass, while 600.5, -1, NaN and infinity do not.
bool plausibleSeconds(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= maxPlausibleSeconds; }

bool isSucceededPair(const PeerStatisticsEntry& entry) {
    return entry.type == "candidate-pair" && text(entry, "state") == "succeeded";
}

// Asks the transport entries first and turns to the pairs' own "selected" flag when no transport
// names a pair. Null means that no single succeeded pair could be determined.
const PeerStatisticsEntry* selectedCandidatePair(const PeerStatisticsReport& report) {
    std::set<std::string> named;
    for (const auto& [id, entry] : report) {
        if (entry.type != "transport") continue;
        if (auto pairID = text(entry, "selectedCandidatePairId")) named.insert(*pairID);
    }
    // The set merges transports that share a pair, so two of them naming the same identifier still
    // count as one. If the named pair is absent or not succeeded the result is null, without
    // falling back to the flags.
    if (named.size() == 1) {
        const auto found = report.find(*named.begin());
        return found != report.end() && isSucceededPair(found->second) ? &found->second : nullptr;
    }
    if (named.size() > 1) return nullptr;

    const PeerStatisticsEntry* selected = nullptr;
    for (const auto& [id, entry] : report) {
        // A missing flag gives an empty optional, which compares unequal to true, so such a pair
        // is passed over.
        if (!isSucceededPair(entry) || boolean(entry, "selected") != true) continue;
        if (selected) return nullptr;  // more than one: none is trusted
        selected = &entry;
    }
    return selected;
}

// The order of the tests decides mixed cases: a "turns" URL with relay protocol "udp" gives
// relayTLS, because the scheme is looked at before "udp". A relay reached over plain "tcp" ends as
// unknown.
SupportRoute classifyRelay(const PeerStatisticsEntry& candidate) {
    const auto protocol = lowercasedName(text(candidate, "relayProtocol").value_or(""));
    std::string scheme;
    if (auto url = text(candidate, "url")) {
        // Split at the first ":" into at most two pieces, dropping empty ones; the first remains.
        const auto colon = url->find(':');
        // Without a colon the count is npos and the whole text is taken. "TURNS:relay" gives
        // "turns" after lowercasing.
        std::string first = url->substr(0, colon);
        if (first.empty() && colon != std::string::npos) first = url->substr(colon + 1);
        scheme = lowercasedName(first);
    }
    if (protocol == "tls") return SupportRoute::relayTLS;
    if (scheme == "turns") return SupportRoute::relayTLS;
    if (protocol == "udp") return SupportRoute::relayUDP;
    return SupportRoute::unknown;
}

SupportRoute routeOf(const PeerStatisticsEntry& pair, const PeerStatisticsReport& report) {
    // An identifier is followed only to an entry of the expected type that states its candidate
    // type, so the dereferences of candidateType below have a value.
    auto lookup = [&](const std::string& key, const char* type) -> const PeerStatisticsEntry* {
        const auto id = text(pair, key);
        if (!id) return nullptr;
        const auto found = report.find(*id);
        if (found == report.end() || found->second.type != type) return nullptr;
        return text(found->second, "candidateType") ? &found->second : nullptr;
    };
    const auto* local = lookup("localCandidateId", "local-candidate");
    const auto* remote = lookup("remoteCandidateId", "remote-candidate");
    if (!local || !remote) return SupportRoute::unknown;

    const auto localType = *text(*local, "candidateType");
    const auto remoteType = *text(*remote, "candidateType");
    std::vector<SupportRoute> relays;
    if (localType == "relay") relays.push_back(classifyRelay(*local));
    if (remoteType == "relay") relays.push_back(classifyRelay(*remote));
    // One relayed side is enough to decide the route. With both sides relayed they must agree:
    // relayUDP on one and relayTLS on the other gives unknown.
    if (!relays.empty()) {
        const bool alike = std::all_of(relays.begin(), relays.end(), [&](auto r) { return r == relays.front(); });
        return alike ? relays.front() : SupportRoute::unknown;
    }
    auto direct = [](const std::string& type) { return type == "host" || type == "srflx" || type == "prflx"; };
    return direct(localType) && direct(remoteType) ? SupportRoute::direct : SupportRoute::unknown;
}

// Divides summed time by summed frames, so busy streams weigh more. 2 s over 100 frames and 1 s
// over 200 frames give 3 / 300 = 0.01 s, returned as 10 ms, not the 12.5 ms mean of the two
// averages.
std::optional<double> meanMillisecondsPerFrame(const PeerStatisticsReport& report, const std::string& type,
                                               const std::string& totalKey, const std::string& framesKey) {
    double totals = 0;
    double frames = 0;
    for (const auto& [id, entry] : report) {
        if (entry.type != type) continue;
        const auto kind = text(entry, "kind");
        if ((kind ? kind : text(entry, "mediaType")) != "video") continue;
        const auto total = number(entry, totalKey);
        const auto count = number(entry, framesKey);
        // An entry lacking either number is left out of both sums; adding its time without its
        // frames would distort the mean.
        if (!total || !count || !std::isfinite(*total) || *total < 0 || !std::isfinite(*count) || *count <= 0) continue;
        totals += *total;
        frames += *count;
    }
    if (!(frames > 0)) return std::nullopt;
    const double mean = totals / frames;
    return plausibleSeconds(mean) ? std::optional<double>(mean * 1000) : std::nullopt;
}

}  // namespace

PeerSupportMetrics PeerSupportMetrics::make(const PeerStatisticsReport& report) {
    PeerSupportMetrics metrics;
    if (const auto* pair = selectedCandidatePair(report)) {
        // With a pair found the route is set even when it cannot be classified, so unknown and
        // absent differ.
        metrics.route = routeOf(*pair, report);
        const auto rtt = number(*pair, "currentRoundTripTime");
        if (rtt && plausibleSeconds(*rtt)) metrics.roundTripMilliseconds = *rtt * 1000;
    }
    metrics.encodeMilliseconds = meanMillisecondsPerFrame(report, "outbound-rtp", "totalEncodeTime", "framesEncoded");
    metrics.decodeMilliseconds = meanMillisecondsPerFrame(report, "inbound-rtp", "totalDecodeTime", "framesDecoded");
    return metrics;
}

void PeerSupportMetrics::record(SupportDiagnostics& to) const {
    if (route) to.record(SupportEvent::route(*route));
    if (roundTripMilliseconds) to.record(SupportEvent::latency(SupportStage::networkRoundTrip, *roundTripMilliseconds));
    if (encodeMilliseconds) to.record(SupportEvent::latency(SupportStage::encodeProcessingAverage, *encodeMilliseconds));
    if (decodeMilliseconds) to.record(SupportEvent::latency(SupportStage::decodeProcessingAverage, *decodeMilliseconds));
}

}  // namespace velto::transport

