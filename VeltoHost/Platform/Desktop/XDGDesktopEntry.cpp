#include "VeltoHost/Platform/Desktop/XDGDesktopEntry.h"

#include <cstdlib>
#include <system_error>

namespace velto::host {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / fallback;
}

}  // namespace

fs::path xdgConfigHome() { return homeFolder("XDG_CONFIG_HOME", ".config"); }

fs::path xdgDataHome() { return homeFolder("XDG_DATA_HOME", ".local/share"); }

fs::path runningProgramPath() {
    std::error_code error;
    auto program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program;
}

std::optional<std::string> desktopEntryProgramProblem(const fs::path& program) {
    if (program.empty() || !program.is_absolute()) return "the program's own path is unknown";
    for (unsigned char c : program.string()) {
        if (c < 0x20 || c == 0x7f) return "the program's path has control characters";
    }
    return std::nullopt;
}

std::string desktopEntryQuotedPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace velto::host
