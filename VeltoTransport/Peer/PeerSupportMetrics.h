#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "VeltoCore/Diagnostics/SupportEvent.h"

namespace velto {
class SupportDiagnostics;
}

namespace velto::transport {

// One entry of the stack's statistics report: its type ("candidate-pair", "outbound-rtp", ...)
// and its named values.
struct PeerStatisticsEntry {
    // A value of a kind no rule reads.
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Value = std::variant<double, bool, std::string, Other>;

    std::string type;
    std::map<std::string, Value> values;

    friend bool operator==(const PeerStatisticsEntry&, const PeerStatisticsEntry&) = default;
};

// Every entry of one report, by statistics identifier.
using PeerStatisticsReport = std::map<std::string, PeerStatisticsEntry>;

// One support sample of a peer connection: how the selected candidate pair is routed, its
// round-trip time, and the mean encode and decode time per video frame since the stream began.
struct PeerSupportMetrics {
    std::optional<SupportRoute> route;  // absent when no selected pair was found
    std::optional<double> roundTripMilliseconds;
    std::optional<double> encodeMilliseconds;
    std::optional<double> decodeMilliseconds;

    // Pure; a report without the expected entries gives absent fields.
    static PeerSupportMetrics make(const PeerStatisticsReport& report);

    // Records route, round trip, encode and decode mean, in this order, each only if present.
    void record(SupportDiagnostics& to) const;

    friend bool operator==(const PeerSupportMetrics&, const PeerSupportMetrics&) = default;
};

}  // namespace velto::transport
