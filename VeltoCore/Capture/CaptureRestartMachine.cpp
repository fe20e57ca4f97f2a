#include "VeltoCore/Capture/CaptureRestartMachine.h"

#include <algorithm>

#include "VeltoCore/Support/Overloaded.h"

namespace velto {

namespace {
using Action = CaptureRestartAction;
using State = CaptureRestartState;
using Event = CaptureRestartEvent;

const CaptureDisplay* firstWithID(const std::vector<CaptureDisplay>& displays, std::uint32_t id) {
    auto found = std::find_if(displays.begin(), displays.end(), [&](const CaptureDisplay& d) { return d.id == id; });
    return found == displays.end() ? nullptr : &*found;
}

std::string displayText(const CaptureDisplay& d) {
    return "display " + std::to_string(d.id) + " " + std::to_string(d.pixelWidth) + "x" + std::to_string(d.pixelHeight);
}
}  // namespace

std::string_view toString(CaptureRestartReason reason) {
    switch (reason) {
    case CaptureRestartReason::streamStopped: return "streamStopped";
    case CaptureRestartReason::displayReconfigured: return "displayReconfigured";
    case CaptureRestartReason::startFailed: return "startFailed";
    }
    return "streamStopped";
}

std::optional<CaptureRestartReason> captureRestartReasonFromString(std::string_view text) {
    for (auto reason : {CaptureRestartReason::streamStopped, CaptureRestartReason::displayReconfigured,
                        CaptureRestartReason::startFailed}) {
        if (toString(reason) == text) return reason;
    }
    return std::nullopt;
}

std::string CaptureRestartState::description() const {
    return std::visit(Overloaded{
                          [](const Running& s) { return "running(" + displayText(s.display) + ")"; },
                          [](const Checking& s) { return "checking(" + displayText(s.display) + ")"; },
                          [](const Recovering& s) {
                              return "recovering(display " + std::to_string(s.wanted) + ", attempt " +
                                     std::to_string(s.attempt) + ", " + std::string(toString(s.reason)) + ")";
                          },
                          [](const Restarting& s) {
                              return "restarting(display " + std::to_string(s.wanted) + ", attempt " +
                                     std::to_string(s.attempt) + ", " + std::string(toString(s.reason)) + ")";
                          },
                          [](const Idle&) { return std::string("idle"); },
                          [](const Stopped&) { return std::string("stopped"); },
                      },
                      value_);
}

std::string CaptureRestartAction::description() const {
    return std::visit(Overloaded{
                          [](const Requery& a) { return "requery(after " + std::to_string(a.after.count()) + " ms)"; },
                          [](const Restart& a) {
                              return "restart(display " + std::to_string(a.displayID) + ", " +
                                     std::string(toString(a.reason)) + ", attempt " + std::to_string(a.attempt) +
                                     ", #" + std::to_string(a.number) + ")";
                          },
                          [](const GiveUp& a) { return "giveUp(" + a.reason + ")"; },
                      },
                      value_);
}

const std::set<std::int64_t> CaptureRestartMachine::retryableCodes = {CaptureStopCode::displayGone,
                                                                    CaptureStopCode::monitorListUnavailable};

bool CaptureRestartMachine::isRetryable(std::int64_t code) { return retryableCodes.contains(code); }

std::chrono::milliseconds CaptureRestartMachine::backoff(int attempt) {
    if (attempt >= 6) return std::chrono::seconds(8);
    int k = std::max(attempt, 1);
    return std::chrono::milliseconds(250LL << k);
}

std::optional<CaptureDisplay> CaptureRestartMachine::fallbackDisplay(const std::vector<CaptureDisplay>& displays) {
    for (const auto& d : displays) {
        if (d.isMain) return d;
    }
    const CaptureDisplay* smallest = nullptr;
    for (const auto& d : displays) {
        if (!smallest || d.id < smallest->id) smallest = &d;
    }
    if (!smallest) return std::nullopt;
    return *smallest;
}

std::vector<Action> CaptureRestartMachine::giveUp(std::string reason) {
    state_ = State::Stopped{};
    return {Action::giveUp(std::move(reason))};
}

std::vector<Action> CaptureRestartMachine::orderRestart(std::uint32_t displayID, int attempt,
                                                        CaptureRestartReason reason) {
    restartCount_ += 1;
    state_ = State::Restarting{displayID, attempt, reason};
    return {Action::restart(displayID, reason, attempt, restartCount_)};
}

std::vector<Action> CaptureRestartMachine::nextAttempt(std::uint32_t wanted, int attempt,
                                                       CaptureRestartReason reason) {
    int next = attempt + 1;
    if (next > maxAttempts) {
        return giveUp("no display available after " + std::to_string(maxAttempts) + " attempts");
    }
    state_ = State::Recovering{wanted, next, reason};
    return {Action::requery(backoff(next))};
}

std::vector<Action> CaptureRestartMachine::streamStop(const CaptureDisplay& display, std::int64_t code,
                                                      bool fromRunning) {
    if (!isRetryable(code)) return giveUp("stream stopped with code " + std::to_string(code));
    if (consecutiveRestarts_ >= maxAttempts) {
        return giveUp("capture keeps stopping after " + std::to_string(maxAttempts) + " restarts");
    }
    int k = static_cast<int>(consecutiveRestarts_);
    state_ = State::Recovering{display.id, k, CaptureRestartReason::streamStopped};
    // From checking, the requery ordered on entering it is still pending.
    if (!fromRunning) return {};
    return {Action::requery(k == 0 ? std::chrono::milliseconds(0) : backoff(k))};
}

std::vector<Action> CaptureRestartMachine::handle(const CaptureRestartEvent& event) {
    if (event.get<Event::SessionEnded>()) {
        state_ = State::Stopped{};
        return {};
    }
    return std::visit(
        Overloaded{
            [&](const State::Idle&) -> std::vector<Action> {
                if (auto started = event.get<Event::Started>()) {
                    state_ = State::Running{started->display};
                    return {};
                }
                if (auto failed = event.get<Event::StartFailed>()) {
                    if (!isRetryable(failed->code)) {
                        return giveUp("capture could not start, code " + std::to_string(failed->code));
                    }
                    state_ = State::Recovering{failed->wanted, 1, CaptureRestartReason::startFailed};
                    return {Action::requery(requeryDelay)};
                }
                return {};
            },
            [&](const State::Running& running) -> std::vector<Action> {
                auto display = running.display;
                if (auto stopped = event.get<Event::StreamStopped>()) return streamStop(display, stopped->code, true);
                if (event.get<Event::DisplayReconfigured>()) {
                    state_ = State::Checking{display};
                    return {Action::requery(requeryDelay)};
                }
                if (event.get<Event::Stable>()) consecutiveRestarts_ = 0;
                return {};
            },
            [&](const State::Checking& checking) -> std::vector<Action> {
                auto display = checking.display;
                if (auto stopped = event.get<Event::StreamStopped>()) return streamStop(display, stopped->code, false);
                auto listed = event.get<Event::DisplaysListed>();
                if (!listed) return {};
                if (listed->displays.empty()) {
                    state_ = State::Recovering{display.id, 1, CaptureRestartReason::displayReconfigured};
                    return {Action::requery(requeryDelay)};
                }
                if (auto same = firstWithID(listed->displays, display.id)) {
                    if (same->pixelWidth == display.pixelWidth && same->pixelHeight == display.pixelHeight &&
                        same->bounds == display.bounds) {
                        state_ = State::Running{display};
                        return {};
                    }
                    return orderRestart(display.id, 0, CaptureRestartReason::displayReconfigured);
                }
                auto fallback = fallbackDisplay(listed->displays);
                return orderRestart(fallback->id, 0, CaptureRestartReason::displayReconfigured);
            },
            [&](const State::Recovering& recovering) -> std::vector<Action> {
                auto r = recovering;
                auto listed = event.get<Event::DisplaysListed>();
                if (!listed) return {};
                if (listed->displays.empty()) return nextAttempt(r.wanted, r.attempt, r.reason);
                if (firstWithID(listed->displays, r.wanted)) return orderRestart(r.wanted, r.attempt, r.reason);
                auto fallback = fallbackDisplay(listed->displays);
                return orderRestart(fallback->id, r.attempt, r.reason);
            },
            [&](const State::Restarting& restarting) -> std::vector<Action> {
                auto r = restarting;
                if (auto succeeded = event.get<Event::RestartSucceeded>()) {
                    consecutiveRestarts_ += 1;
                    state_ = State::Running{succeeded->display};
                    return {};
                }
                if (auto failed = event.get<Event::RestartFailed>()) {
                    if (!isRetryable(failed->code)) {
                        return giveUp("capture could not restart, code " + std::to_string(failed->code));
                    }
                    return nextAttempt(r.wanted, r.attempt, r.reason);
                }
                return {};
            },
            [&](const State::Stopped&) -> std::vector<Action> { return {}; },
        },
        state_.value());
}

}  // namespace velto
