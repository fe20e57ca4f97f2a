#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

// One logger per component: subsystem ("dev.velto.core", ...) and category ("identity", ...).
// Lines go to the systemd journal with the fields SUBSYSTEM and CATEGORY, or to stderr when
// no journal is reachable. Debug lines are written only when MORROWGLINT_DEBUG is set (not
// "0"); a test's sink gets every line. Never pass tokens, keys or pairing codes.
class Log {
public:
    Log(std::string_view subsystem, std::string_view category) : subsystem_(subsystem), category_(category) {}

    void debug(std::string_view message) const { write(LogLevel::debug, message); }
    void info(std::string_view message) const { write(LogLevel::info, message); }
    void notice(std::string_view message) const { write(LogLevel::notice, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void fault(std::string_view message) const { write(LogLevel::fault, message); }

    void write(LogLevel level, std::string_view message) const;

    // Tests capture lines here; an empty function restores the journal. Returns the old sink.
    using Sink = std::function<void(const LogRecord&)>;
    static Sink setSink(Sink sink);

private:
    std::string subsystem_;
    std::string category_;
};

namespace logsubsystem {
inline constexpr std::string_view host = "dev.velto.host";
inline constexpr std::string_view core = "dev.velto.core";
inline constexpr std::string_view transport = "dev.velto.transport";
}  // namespace logsubsystem

}  // namespace velto
