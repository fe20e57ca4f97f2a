#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoCore/Capture/CaptureStopCode.h"

namespace velto {

// Why a restart was ordered; the raw values appear in logs.
enum class CaptureRestartReason { streamStopped, displayReconfigured, startFailed };

std::string_view toString(CaptureRestartReason reason);
std::optional<CaptureRestartReason> captureRestartReasonFromString(std::string_view text);

// Where single-display capture stands.
class CaptureRestartState {
public:
    struct Running {
        CaptureDisplay display;
        friend bool operator==(const Running&, const Running&) = default;
    };
    // Capture runs, but the arrangement changed; a fresh display list is awaited.
    struct Checking {
        CaptureDisplay display;
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    // Nothing runs; a fresh display list is awaited to choose the next restart's display.
    struct Recovering {
        std::uint32_t wanted = 0;
        int attempt = 0;
        CaptureRestartReason reason = CaptureRestartReason::streamStopped;
        friend bool operator==(const Recovering&, const Recovering&) = default;
    };
    // A restart on `wanted` was ordered; its result is awaited.
    struct Restarting {
        std::uint32_t wanted = 0;
        int attempt = 0;
        CaptureRestartReason reason = CaptureRestartReason::streamStopped;
        friend bool operator==(const Restarting&, const Restarting&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // Final.
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    using Value = std::variant<Running, Checking, Recovering, Restarting, Idle, Stopped>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    CaptureRestartState(Case&& value) : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }
    template <class Case>
    bool is() const { return std::holds_alternative<Case>(value_); }

    std::string description() const;

    friend bool operator==(const CaptureRestartState&, const CaptureRestartState&) = default;

private:
    Value value_;
};

class CaptureRestartEvent {
public:
    // The first start succeeded on this display.
    struct Started {
        CaptureDisplay display;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct StartFailed {
        std::int64_t code = 0;
        std::uint32_t wanted = 0;
        friend bool operator==(const StartFailed&, const StartFailed&) = default;
    };
    // The running stream stopped by itself.
    struct StreamStopped {
        std::int64_t code = 0;
        friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
    };
    // The list a `requery` asked for.
    struct DisplaysListed {
        std::vector<CaptureDisplay> displays;
        friend bool operator==(const DisplaysListed&, const DisplaysListed&) = default;
    };
    struct RestartSucceeded {
        CaptureDisplay display;
        friend bool operator==(const RestartSucceeded&, const RestartSucceeded&) = default;
    };
    struct RestartFailed {
        std::int64_t code = 0;
        friend bool operator==(const RestartFailed&, const RestartFailed&) = default;
    };
    // The arrangement changed, or the host woke or was unlocked while capture ran.
    struct DisplayReconfigured {
        friend bool operator==(const DisplayReconfigured&, const DisplayReconfigured&) = default;
    };
    // The current stream ran for the stable period without stopping.
    struct Stable {
        friend bool operator==(const Stable&, const Stable&) = default;
    };
    struct SessionEnded {
        friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
    };
    using Value = std::variant<Started, StartFailed, StreamStopped, DisplaysListed, RestartSucceeded, RestartFailed,
                               DisplayReconfigured, Stable, SessionEnded>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    CaptureRestartEvent(Case&& value) : value_(std::forward<Case>(value)) {}

    static CaptureRestartEvent started(CaptureDisplay display) { return Started{std::move(display)}; }
    static CaptureRestartEvent startFailed(std::int64_t code, std::uint32_t wanted) { return StartFailed{code, wanted}; }
    static CaptureRestartEvent streamStopped(std::int64_t code) { return StreamStopped{code}; }
    static CaptureRestartEvent displaysListed(std::vector<CaptureDisplay> displays) {
        return DisplaysListed{std::move(displays)};
    }
    static CaptureRestartEvent restartSucceeded(CaptureDisplay display) { return RestartSucceeded{std::move(display)}; }
    static CaptureRestartEvent restartFailed(std::int64_t code) { return RestartFailed{code}; }
    static CaptureRestartEvent displayReconfigured() { return DisplayReconfigured{}; }
    static CaptureRestartEvent stable() { return Stable{}; }
    static CaptureRestartEvent sessionEnded() { return SessionEnded{}; }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    friend bool operator==(const CaptureRestartEvent&, const CaptureRestartEvent&) = default;

private:
    Value value_;
};

class CaptureRestartAction {
public:
    // After the delay, list the displays and send `displaysListed`.
    struct Requery {
        std::chrono::milliseconds after{0};
        friend bool operator==(const Requery&, const Requery&) = default;
    };
    // Replace the stream by a new one on `displayID`; `number` is the new restart count.
    struct Restart {
        std::uint32_t displayID = 0;
        CaptureRestartReason reason = CaptureRestartReason::streamStopped;
        int attempt = 0;
        std::int64_t number = 0;
        friend bool operator==(const Restart&, const Restart&) = default;
    };
    struct GiveUp {
        std::string reason;
        friend bool operator==(const GiveUp&, const GiveUp&) = default;
    };
    using Value = std::variant<Requery, Restart, GiveUp>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    CaptureRestartAction(Case&& value) : value_(std::forward<Case>(value)) {}

    static CaptureRestartAction requery(std::chrono::milliseconds after) { return Requery{after}; }
    static CaptureRestartAction restart(std::uint32_t displayID, CaptureRestartReason reason, int attempt,
                                        std::int64_t number) {
        return Restart{displayID, reason, attempt, number};
    }
    static CaptureRestartAction giveUp(std::string reason) { return GiveUp{std::move(reason)}; }

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    std::string description() const;

    friend bool operator==(const CaptureRestartAction&, const CaptureRestartAction&) = default;

private:
    Value value_;
};

// Decides, for single-display capture, when to look at the displays again, where to restart
// and when to give up. A pure value: no clock, no thread; the owner carries out the actions.
class CaptureRestartMachine {
public:
    // CaptureStopCode::displayGone and CaptureStopCode::monitorListUnavailable.
    static const std::set<std::int64_t> retryableCodes;
    static constexpr int maxAttempts = 10;
    static constexpr std::chrono::milliseconds requeryDelay{500};

    CaptureRestartMachine() = default;

    // Applies one event and returns what to do, in order (at most one action).
    std::vector<CaptureRestartAction> handle(const CaptureRestartEvent& event);

    static bool isRetryable(std::int64_t code);
    static std::chrono::milliseconds backoff(int attempt);
    // How long the machine goes on looking for a display after a failed start before it gives
    // up: its back-off delays from the first attempt to the last. A platform call at capture
    // start may take that long to answer; a later answer would find capture given up anyway.
    static std::chrono::milliseconds patience();
    // The main display, else the smallest identifier, else none.
    static std::optional<CaptureDisplay> fallbackDisplay(const std::vector<CaptureDisplay>& displays);

    const CaptureRestartState& state() const { return state_; }
    std::int64_t restartCount() const { return restartCount_; }
    std::int64_t consecutiveRestarts() const { return consecutiveRestarts_; }

    friend bool operator==(const CaptureRestartMachine&, const CaptureRestartMachine&) = default;

private:
    std::vector<CaptureRestartAction> nextAttempt(std::uint32_t wanted, int attempt, CaptureRestartReason reason);
    std::vector<CaptureRestartAction> streamStop(const CaptureDisplay& display, std::int64_t code, bool fromRunning);
    std::vector<CaptureRestartAction> orderRestart(std::uint32_t displayID, int attempt, CaptureRestartReason reason);
    std::vector<CaptureRestartAction> giveUp(std::string reason);

    CaptureRestartState state_ = CaptureRestartState::Idle{};
    std::int64_t restartCount_ = 0;
    std::int64_t consecutiveRestarts_ = 0;
};

}  // namespace velto
