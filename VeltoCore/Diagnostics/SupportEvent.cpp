/*
 * Converts the failure, route and stage enums to text and back, and lists their values. One name
 * table per enum serves both directions, with the enumerator's number as the index. The enums must
 * therefore count up from 0 without gaps, in table order. The diagnostics report prints these
 * names.
 */
#include "VeltoCore/Diagnostics/SupportEvent.h"

namespace velto {

namespace {

// Moving an entry would silently give enumerators the wrong name. A new enumerator needs its name
// here and a larger count both here and in the matching list function below.
constexpr std::array<std::string_view, 12> failureNames{
    "authentication", "permission", "network", "protocolMismatch", "capture", "encode",
    "decode",         "render",     "audio",   "transfer",         "cancelled", "unknown"};
constexpr std::array<std::string_view, 6> routeNames{"unknown",        "direct",   "lan",
                                                     "directInternet", "relayUDP", "relayTLS"};
constexpr std::array<std::string_view, 10> stageNames{"capture",
                                                      "encode",
                                                      "network",
                                                      "decode",
                                                      "render",
                                                      "networkRoundTrip",
                                                      "encodeProcessingAverage",
                                                      "decodeProcessingAverage",
                                                      "captureWindowServerToCallback",
                                                      "rendererSubmission"};

template <class E, std::size_t N>
constexpr std::array<E, N> casesUpTo() {
    std::array<E, N> cases{};
    // Casts 0 to N - 1 in turn; nothing here checks that N equals the number of enumerators.
    for (std::size_t i = 0; i < N; ++i) cases[i] = static_cast<E>(i);
    return cases;
}

template <class E, std::size_t N>
std::optional<E> fromName(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        // The match is exact and case-sensitive: "lan" in the route table gives index 2, while
        // "LAN" gives nullopt.
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

const std::array<SupportFailure, 12>& allSupportFailures() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr auto cases = casesUpTo<SupportFailure, 12>();
    return cases;
}

const std::array<SupportRoute, 6>& allSupportRoutes() {
    static constexpr auto cases = casesUpTo<SupportRoute, 6>();
    return cases;
}

const std::array<SupportStage, 10>& allSupportStages() {
    static constexpr auto cases = casesUpTo<SupportStage, 10>();
    return cases;
}

// at() throws std::out_of_range for a number beyond the table. The returned view points at a
// string literal, so it stays valid.
std::string_view toString(SupportFailure value) { return failureNames.at(static_cast<std::size_t>(value)); }
std::string_view toString(SupportRoute value) { return routeNames.at(static_cast<std::size_t>(value)); }
std::string_view toString(SupportStage value) { return stageNames.at(static_cast<std::size_t>(value)); }

// "unknown" is itself a listed name and yields a value; only unlisted text yields nullopt.
std::optional<SupportFailure> supportFailureFromString(std::string_view text) {
    return fromName<SupportFailure>(failureNames, text);
}
std::optional<SupportRoute> supportRouteFromString(std::string_view text) {
    return fromName<SupportRoute>(routeNames, text);
}
std::optional<SupportStage> supportStageFromString(std::string_view text) {
    return fromName<SupportStage>(stageNames, text);
}

}  // namespace velto
