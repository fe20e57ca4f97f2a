/*
 * Sends each log line to one destination: the installed sink if there is one, else the systemd
 * journal, else stderr. The sink is shared by all loggers and guarded by sinkMutex, while the
 * debug switch and the journal check are each settled once, on first use.
 */
#include "VeltoCore/Support/Log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <mutex>

namespace velto {

namespace {

std::mutex sinkMutex;
Log::Sink& currentSink() {
    // Built on first use, so code that logs during static initialization finds it ready.
    static Log::Sink sink;
    return sink;
}

int priority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "info";
}

// Debug lines reach the journal only when asked for: a stranger's flood must not fill it.
bool debugWanted() {
    // Read once per process; changing the variable later has no effect.
    static const bool wanted = [] {
        const char* value = std::getenv("MORROWGLINT_DEBUG");
        return value && *value && std::string_view(value) != "0";
    }();
    return wanted;
}

bool journalReachable() {
    static const bool reachable = access("/run/systemd/journal/socket", W_OK) == 0;
    return reachable;
}

}  // namespace

Log::Sink Log::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    // After the swap the parameter holds the old sink, which the caller can pass back to restore
    // it.
    std::swap(currentSink(), sink);
    return sink;
}

void Log::write(LogLevel level, std::string_view message) const {
    {
        std::lock_guard lock(sinkMutex);
        if (currentSink()) {
            // Runs with sinkMutex held, so a sink must not log or call setSink itself.
            currentSink()(LogRecord{level, subsystem_, category_, std::string(message)});
            return;
        }
    }
    if (level == LogLevel::debug && !debugWanted()) return;
    std::string text(message);
    // If sending fails, the line still goes to stderr.
    if (journalReachable() &&
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority(level), "SUBSYSTEM=%s",
                        subsystem_.c_str(), "CATEGORY=%s", category_.c_str(), nullptr) >= 0) {
        return;
    }
    std::fprintf(stderr, "[%s] %s/%s: %s\n", levelName(level), subsystem_.c_str(), category_.c_str(), text.c_str());
}

}  // namespace velto
