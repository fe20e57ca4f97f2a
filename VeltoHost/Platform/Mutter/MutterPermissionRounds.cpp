/*
 * Keeps the state of one round of questions to mutter and turns slow or returning answers into log
 * lines. A round runs from asked() to answered(), and check() may be called in between; answered()
 * runs it first, so a late reply still reports the silence it ends. Callers pass in the time, so
 * no clock is read here.
 */
#include "VeltoHost/Platform/Mutter/MutterPermissionRounds.h"

#include <cstdio>

namespace velto::host::mutter {

namespace {

std::string secondsSince(MutterPermissionRounds::Clock::time_point since, MutterPermissionRounds::Clock::time_point now) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - since).count());
    return seconds;
}

}  // namespace

void MutterPermissionRounds::asked(Clock::time_point now) {
    asking_ = true;
    askedAt_ = now;
}

std::vector<std::string> MutterPermissionRounds::check(Clock::time_point now) {
    // A silence is reported once. For a round asked at 0 s, a check at 1.9 s returns nothing, one
    // at 2.0 s the line, later ones nothing.
    if (!asking_ || silentSince_ || now - askedAt_ < silenceAfter) return {};
    silentSince_ = askedAt_;
    auto waited = "(no answer in " + secondsSince(askedAt_, now) + " s)";
    if (grantedOnce_) return {"mutter is not answering " + waited + "; its last answers stand until it does"};
    return {"mutter is not answering yet " + waited + "; waiting for it before listening"};
}

std::vector<std::string> MutterPermissionRounds::answered(Reply screenCast, Reply remoteDesktop,
                                                          Clock::time_point now) {
    std::vector<std::string> lines = check(now);
    asking_ = false;
    auto take = [](std::optional<bool>& flag, Reply reply) {
        // No answer leaves the flag as it was, so a time-out cannot turn a grant into a refusal.
        if (reply != Reply::none) flag = reply == Reply::answered;
    };
    take(screenRecording_, screenCast);
    take(accessibility_, remoteDesktop);
    if (screenRecording_.value_or(false) && accessibility_.value_or(false)) grantedOnce_ = true;
    if (!silentSince_) return lines;
    if (screenCast == Reply::answered || remoteDesktop == Reply::answered) {
        lines.push_back("mutter answers again after " + secondsSince(*silentSince_, now) + " s of silence");
        silentSince_.reset();
    } else if (screenCast == Reply::absent || remoteDesktop == Reply::absent) {
        lines.push_back("mutter left the bus after " + secondsSince(*silentSince_, now) + " s of silence");
        silentSince_.reset();
    }
    return lines;
}

}  // namespace velto::host::mutter
