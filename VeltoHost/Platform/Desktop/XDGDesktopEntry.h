#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto::host {

// What the program's desktop entries (launch at login, the sign-in's scheme handler) share.

// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path xdgConfigHome();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path xdgDataHome();
// The running program's absolute path; empty when it cannot be read.
std::filesystem::path runningProgramPath();
// Why `program` cannot be an entry's command (not absolute, control characters), if it cannot.
std::optional<std::string> desktopEntryProgramProblem(const std::filesystem::path& program);
// A desktop entry's Exec quoting of a path: in double quotes, with the four reserved characters
// escaped, and "%" doubled (field codes).
std::string desktopEntryQuotedPath(const std::string& path);

}  // namespace velto::host
