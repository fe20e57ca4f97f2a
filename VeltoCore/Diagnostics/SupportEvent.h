/*
 * Carries one support observation as a closed set of cases: a failure class, a stage timing, a
 * route, or one of three connection marks. A producer calls a static factory, which builds the
 * case struct and lets the converting constructor wrap it in the variant; a consumer reads it back
 * through value(). The three enums are the vocabulary, each with a list of its cases and a
 * conversion to and from text, so an event needs no free text.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

// Class of a failure, as kept in the support record. No identifiers, names or texts.
enum class SupportFailure {
    authentication,
    permission,
    network,
    protocolMismatch,
    capture,
    encode,
    decode,
    render,
    audio,
    transfer,
    cancelled,
    unknown,
};

enum class SupportRoute { unknown, direct, lan, directInternet, relayUDP, relayTLS };

enum class SupportStage {
    capture,
    encode,
    network,
    decode,
    render,
    networkRoundTrip,
    encodeProcessingAverage,
    decodeProcessingAverage,
    captureWindowServerToCallback,
    rendererSubmission,
};

// Every case in declaration order.
const std::array<SupportFailure, 12>& allSupportFailures();
// The case count is part of the return type, so adding an enum case means changing the size here
// as well.
const std::array<SupportRoute, 6>& allSupportRoutes();
const std::array<SupportStage, 10>& allSupportStages();

std::string_view toString(SupportFailure value);
std::string_view toString(SupportRoute value);
std::string_view toString(SupportStage value);

// Absent for a text that names no case.
std::optional<SupportFailure> supportFailureFromString(std::string_view text);
std::optional<SupportRoute> supportRouteFromString(std::string_view text);
std::optional<SupportStage> supportStageFromString(std::string_view text);

// One observation handed to the support recorder.
class SupportEvent {
public:
    struct Failure {
        SupportFailure failure;
        bool operator==(const Failure&) const = default;
    };
    struct Latency {
        SupportStage stage;
        double milliseconds;
        bool operator==(const Latency&) const = default;
    };
    struct Route {
        SupportRoute route;
        bool operator==(const Route&) const = default;
    };
    struct ConnectionStarted {
        // A case without fields: the active alternative of the variant is the whole message, so
        // two of these compare equal.
        bool operator==(const ConnectionStarted&) const = default;
    };
    struct ConnectionReady {
        bool operator==(const ConnectionReady&) const = default;
    };
    struct ConnectionEnded {
        bool operator==(const ConnectionEnded&) const = default;
    };
    using Value = std::variant<Failure, Latency, Route, ConnectionStarted, ConnectionReady, ConnectionEnded>;

    // Takes part in overload resolution only for types the variant can be built from, so an
    // unrelated type is rejected at the call instead of inside the body. Being implicit, it lets
    // each factory below simply return its case struct.
    template <class Case>
        requires std::is_constructible_v<Value, Case>
    SupportEvent(Case value) : value_(std::move(value)) {}  // NOLINT: implicit from any case

    static SupportEvent failure(SupportFailure failure) { return Failure{failure}; }
    static SupportEvent latency(SupportStage stage, double milliseconds) { return Latency{stage, milliseconds}; }
    static SupportEvent route(SupportRoute route) { return Route{route}; }
    static SupportEvent connectionStarted() { return ConnectionStarted{}; }
    static SupportEvent connectionReady() { return ConnectionReady{}; }
    static SupportEvent connectionEnded() { return ConnectionEnded{}; }

    const Value& value() const { return value_; }
    bool operator==(const SupportEvent&) const = default;

private:
    Value value_;
};

}  // namespace velto
