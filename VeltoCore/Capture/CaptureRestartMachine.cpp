/*
 * Keeps single-display capture alive across stream stops, failed starts and display changes by
 * answering each event with a new state and at most one action. The usual loop is a requery, a
 * display list, a restart order and then its result, which leads back to running or to another
 * requery with a longer delay. Two limits end the loop: the attempt number carried in the
 * recovering and restarting states, and the count of successful restarts since capture was last
 * stable. An event that the current state does not expect is ignored, so the owner may deliver
 * late results without harm to the state.
 */
#include "VeltoCore/Capture/CaptureRestartMachine.h"

#include <algorithm>

#include "VeltoCore/Support/Overloaded.h"

namespace velto {

namespace {
using RestartAction = CaptureRestartAction;
using RestartState = CaptureRestartState;
using RestartEvent = CaptureRestartEvent;

// The pointer leads into `displays`, so it holds only while that vector lives unchanged; null when
// no display has the identifier.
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
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "streamStopped";
}

// Compares with the output of toString, so the match is exact and case-sensitive. A new reason
// must be added to this list as well as to the switch, or its text will not be read back.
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

// A code outside this set ends capture at once, whatever number of attempts is left.
const std::set<std::int64_t> CaptureRestartMachine::retryableCodes = {CaptureStopCode::displayGone,
                                                                    CaptureStopCode::monitorListUnavailable};

bool CaptureRestartMachine::isRetryable(std::int64_t code) { return retryableCodes.contains(code); }

// The delay doubles from 500 ms at attempt 1 to 8000 ms at attempt 5 and then stays there.
// Attempts below 1 count as 1. Without the cap, attempt 10 would wait 250 << 10 = 256000 ms.
std::chrono::milliseconds CaptureRestartMachine::backoff(int attempt) {
    if (attempt >= 6) return std::chrono::seconds(8);
    int k = std::max(attempt, 1);
    return std::chrono::milliseconds(250LL << k);
}

// With ten attempts this is 500 + 1000 + 2000 + 4000 + 6 * 8000 = 55500 ms. It follows maxAttempts
// and backoff, so a change to either changes it too.
std::chrono::milliseconds CaptureRestartMachine::patience() {
    std::chrono::milliseconds total{0};
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) total += backoff(attempt);
    return total;
}

// With several main displays the first in the list wins, while the smallest identifier does not
// depend on list order. A list that is not empty always yields a display, which handle relies on
// when it dereferences the result.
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

// Stopping on the machine's own decision returns an action, so the owner learns of it; a session
// end stops without one.
std::vector<RestartAction> CaptureRestartMachine::giveUp(std::string reason) {
    state_ = RestartState::Stopped{};
    return {RestartAction::giveUp(std::move(reason))};
}

std::vector<RestartAction> CaptureRestartMachine::orderRestart(std::uint32_t displayID, int attempt,
                                                               CaptureRestartReason reason) {
    // Counts orders, not successes, and is not reset, so each restart action of one machine
    // carries a new number.
    restartCount_ += 1;
    // The display ordered becomes the wanted one. After a fallback, later attempts therefore look
    // for the fallback display, not for the one that was lost.
    state_ = RestartState::Restarting{displayID, attempt, reason};
    return {RestartAction::restart(displayID, reason, attempt, restartCount_)};
}

// Spends one attempt and waits longer for the next. A failure at attempt 9 leads to attempt 10
// after 8000 ms; a failure at attempt 10 gives up.
std::vector<RestartAction> CaptureRestartMachine::nextAttempt(std::uint32_t wanted, int attempt,
                                                              CaptureRestartReason reason) {
    int next = attempt + 1;
    if (next > maxAttempts) {
        return giveUp("no display available after " + std::to_string(maxAttempts) + " attempts");
    }
    state_ = RestartState::Recovering{wanted, next, reason};
    return {RestartAction::requery(backoff(next))};
}

std::vector<RestartAction> CaptureRestartMachine::streamStop(const CaptureDisplay& display, std::int64_t code,
                                                             bool fromRunning) {
    if (!isRetryable(code)) return giveUp("stream stopped with code " + std::to_string(code));
    // This limit catches streams that restart well but soon stop again; the attempt limit in
    // nextAttempt would miss them, as each restart there succeeds.
    if (consecutiveRestarts_ >= maxAttempts) {
        return giveUp("capture keeps stopping after " + std::to_string(maxAttempts) + " restarts");
    }
    // Recent restarts count as attempts already spent. After three without a stable period,
    // recovery begins at attempt 3 with a 2000 ms delay; with none, it begins at attempt 0 and
    // looks at the displays at once.
    int k = static_cast<int>(consecutiveRestarts_);
    state_ = RestartState::Recovering{display.id, k, CaptureRestartReason::streamStopped};
    // From checking, the requery ordered on entering it is still pending.
    if (!fromRunning) return {};
    return {RestartAction::requery(k == 0 ? std::chrono::milliseconds(0) : backoff(k))};
}

std::vector<RestartAction> CaptureRestartMachine::handle(const CaptureRestartEvent& event) {
    // Tested before the state is looked at, so a session end stops the machine from every state.
    if (event.get<RestartEvent::SessionEnded>()) {
        state_ = RestartState::Stopped{};
        return {};
    }
    return std::visit(
        Overloaded{
            [&](const RestartState::Idle&) -> std::vector<RestartAction> {
                if (auto started = event.get<RestartEvent::Started>()) {
                    state_ = RestartState::Running{started->display};
                    return {};
                }
                if (auto failed = event.get<RestartEvent::StartFailed>()) {
                    if (!isRetryable(failed->code)) {
                        return giveUp("capture could not start, code " + std::to_string(failed->code));
                    }
                    // The failed start is followed by attempt 1, and requeryDelay equals
                    // backoff(1), so the total wait matches patience().
                    state_ = RestartState::Recovering{failed->wanted, 1, CaptureRestartReason::startFailed};
                    return {RestartAction::requery(requeryDelay)};
                }
                return {};
            },
            [&](const RestartState::Running& running) -> std::vector<RestartAction> {
                // A copy, because the steps below replace state_ and with it the object that
                // `running` refers to.
                auto display = running.display;
                if (auto stopped = event.get<RestartEvent::StreamStopped>())
                    return streamStop(display, stopped->code, true);
                if (event.get<RestartEvent::DisplayReconfigured>()) {
                    state_ = RestartState::Checking{display};
                    return {RestartAction::requery(requeryDelay)};
                }
                // Only a stable period in the running state clears the count; a successful restart
                // alone does not.
                if (event.get<RestartEvent::Stable>()) consecutiveRestarts_ = 0;
                return {};
            },
            [&](const RestartState::Checking& checking) -> std::vector<RestartAction> {
                auto display = checking.display;
                if (auto stopped = event.get<RestartEvent::StreamStopped>())
                    return streamStop(display, stopped->code, false);
                auto listed = event.get<RestartEvent::DisplaysListed>();
                // A further reconfiguration is dropped here, since the list already on its way
                // will be compared anyway.
                if (!listed) return {};
                if (listed->displays.empty()) {
                    state_ =
                        RestartState::Recovering{display.id, 1, CaptureRestartReason::displayReconfigured};
                    return {RestartAction::requery(requeryDelay)};
                }
                if (auto same = firstWithID(listed->displays, display.id)) {
                    // Same pixel size and bounds mean the stream still fits, so it goes on without
                    // a restart. A change of isMain alone is not compared.
                    if (same->pixelWidth == display.pixelWidth && same->pixelHeight == display.pixelHeight &&
                        same->bounds == display.bounds) {
                        state_ = RestartState::Running{display};
                        return {};
                    }
                    // Attempt 0 leaves the whole allowance: if this restart fails with a retryable
                    // code, attempt 1 follows after 500 ms.
                    return orderRestart(display.id, 0, CaptureRestartReason::displayReconfigured);
                }
                auto fallback = fallbackDisplay(listed->displays);
                return orderRestart(fallback->id, 0, CaptureRestartReason::displayReconfigured);
            },
            [&](const RestartState::Recovering& recovering) -> std::vector<RestartAction> {
                auto r = recovering;
                auto listed = event.get<RestartEvent::DisplaysListed>();
                if (!listed) return {};
                // An empty list uses up an attempt just as a failed restart does, so a host
                // without displays cannot keep the requeries going for ever.
                if (listed->displays.empty()) return nextAttempt(r.wanted, r.attempt, r.reason);
                // The wanted display is preferred whenever it is listed, even if another one is
                // now the main display.
                if (firstWithID(listed->displays, r.wanted))
                    return orderRestart(r.wanted, r.attempt, r.reason);
                auto fallback = fallbackDisplay(listed->displays);
                return orderRestart(fallback->id, r.attempt, r.reason);
            },
            [&](const RestartState::Restarting& restarting) -> std::vector<RestartAction> {
                auto r = restarting;
                if (auto succeeded = event.get<RestartEvent::RestartSucceeded>()) {
                    // Counted on success, so failed orders do not add to it. After ten such
                    // successes with no stable period between them, the next stop gives up.
                    consecutiveRestarts_ += 1;
                    state_ = RestartState::Running{succeeded->display};
                    return {};
                }
                if (auto failed = event.get<RestartEvent::RestartFailed>()) {
                    if (!isRetryable(failed->code)) {
                        return giveUp("capture could not restart, code " + std::to_string(failed->code));
                    }
                    return nextAttempt(r.wanted, r.attempt, r.reason);
                }
                return {};
            },
            [&](const RestartState::Stopped&) -> std::vector<RestartAction> { return {}; },
        },
        state_.value());
}

}  // namespace velto
