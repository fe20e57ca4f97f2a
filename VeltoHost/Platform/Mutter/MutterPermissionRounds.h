#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::host::mutter {

// What the permissions probe makes of mutter's answers, without the bus: one round of questions
// at a time (a round asks the screen cast and the remote-desktop service at once), the last
// answers kept while a round is out, and when mutter counts as silent. A busy mutter answering
// within `silenceAfter` is answering; only mutter's own answer ends a silence, never a refusal
// by the bus (a limit, a lost connection) nor a time-out. Not thread-safe: the probe locks it.
class MutterPermissionRounds {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds silenceAfter{2000};

    // How one question of a round ended.
    enum class Reply {
        // Mutter answered: the service is there.
        answered,
        // The bus says nobody owns the service's name: mutter does not run it.
        absent,
        // No answer: timed out, or refused by the bus itself.
        none,
    };

    // Whether a round may be asked now: none is out.
    bool mayAsk() const { return !asking_; }
    void asked(Clock::time_point now);
    // The round's end; returns the lines to log.
    std::vector<std::string> answered(Reply screenCast, Reply remoteDesktop, Clock::time_point now);
    // Notices a round that is out too long; returns the lines to log.
    std::vector<std::string> check(Clock::time_point now);

    bool screenRecording() const { return screenRecording_.value_or(false); }
    bool accessibility() const { return accessibility_.value_or(false); }
    bool silent() const { return silentSince_.has_value(); }
    // The reads tell something: mutter answered once, or is known to be silent.
    bool settled() const { return (screenRecording_ && accessibility_) || silent(); }

private:
    bool asking_ = false;
    Clock::time_point askedAt_{};
    std::optional<bool> screenRecording_;
    std::optional<bool> accessibility_;
    std::optional<Clock::time_point> silentSince_;
    // Both were granted once: the host went on to listen, so a later silence is not waited for.
    bool grantedOnce_ = false;
};

}  // namespace velto::host::mutter
