/*
 * Controls start at login through an XDG autostart entry, a desktop file in the user's autostart
 * folder with system-wide folders behind it. A user entry that exists decides alone; without one,
 * the first system folder holding the entry does, and status follows that order. registerItem
 * writes a full user entry. unregisterItem deletes the user entry, or overrides it with a hidden
 * one where a system entry would otherwise start the program.
 */
#include "VeltoHost/Platform/Autostart/XDGAutostartBackend.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "VeltoCore/Files/AtomicFile.h"
#include "VeltoHost/Platform/Desktop/XDGDesktopEntry.h"

namespace velto::host {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> configDirs() {
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    // An empty variable counts as unset.
    std::string dirs = value && *value ? value : "/etc/xdg";
    std::vector<fs::path> folders;
    std::stringstream list(dirs);
    std::string entry;
    while (std::getline(list, entry, ':')) {
        // Empty and relative parts are skipped: "/a::b:/c" gives /a/autostart and /c/autostart, in
        // that order of precedence.
        if (!entry.empty() && entry.front() == '/') folders.push_back(fs::path(entry) / "autostart");
    }
    return folders;
}

// The value of `key` in the "[Desktop Entry]" group, if any.
std::optional<std::string> entryValue(const fs::path& file, const std::string& key) {
    // A file that cannot be opened yields no lines and so ends as nullopt, the same as a missing
    // key.
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            // Each group header switches this on or off, so a key of the same name in another
            // group, such as a desktop action, is not taken.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // The whole name must match, so "Name[de]" is not "Name"; the first match wins.
        if (name != key) continue;
        // Spaces around the equals sign and a Windows line end are dropped: "Hidden = true\r"
        // gives "true".
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        return value;
    }
    return std::nullopt;
}

}  // namespace

XDGAutostartBackend::XDGAutostartBackend()
    : XDGAutostartBackend(xdgConfigHome() / "autostart", configDirs(), runningProgramPath()) {}

XDGAutostartBackend::XDGAutostartBackend(fs::path userFolder, std::vector<fs::path> systemFolders, fs::path program)
    : userFolder_(std::move(userFolder)), systemFolders_(std::move(systemFolders)), program_(std::move(program)) {}

std::string XDGAutostartBackend::entryText(const fs::path& program) {
    // The path goes through quoting because Exec is split into arguments, and a space in it would
    // otherwise end the program name.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Morrowglint Host\n"
           "Comment=Makes this computer available to your phone or tablet\n"
           "Exec=" + desktopEntryQuotedPath(program.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool XDGAutostartBackend::entryStarts(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return false;
    // Only these exact values turn an entry off; when both keys are absent, the entry starts.
    if (entryValue(file, "Hidden") == "true") return false;
    if (entryValue(file, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
}

bool XDGAutostartBackend::systemEntryStarts() const {
    // The first folder that has the entry decides, as the desktop reads them.
    for (const auto& folder : systemFolders_) {
        std::error_code error;
        auto file = folder / entryName;
        // A disabled entry in an earlier folder ends the search too, so it masks an enabled one
        // further down.
        if (fs::exists(file, error)) return entryStarts(file);
    }
    return false;
}

LoginItemStatus XDGAutostartBackend::status() {
    std::error_code error;
    if (fs::exists(userEntry(), error)) {
        // A user entry that is present but hidden or disabled gives notRegistered without a look
        // at the system folders.
        return entryStarts(userEntry()) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    }
    return systemEntryStarts() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void XDGAutostartBackend::write(const std::string& text) {
    std::error_code error;
    // Folders that already exist are no error here.
    fs::create_directories(userFolder_, error);
    if (error) throw Failure("create " + userFolder_.string() + ": " + error.message());
    try {
        // Mode 0644: the owner may write, everyone may read.
        writeFileAtomically(userEntry(), text, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    } catch (const std::system_error& failure) {
        throw Failure(failure.what());
    }
}

void XDGAutostartBackend::registerItem() {
    // Checked before writing, so a program path that an entry cannot carry leaves the existing
    // entry as it was.
    if (auto problem = desktopEntryProgramProblem(program_)) throw Failure(*problem);
    write(entryText(program_));
}

void XDGAutostartBackend::unregisterItem() {
    // Deleting the user entry here would let the system one take effect again, so a user entry
    // with Hidden=true is written over it instead.
    if (systemEntryStarts()) {
        write("[Desktop Entry]\nType=Application\nName=Morrowglint Host\nHidden=true\n");
        return;
    }
    std::error_code error;
    // Removing a file that is not there sets no error, so unregistering twice succeeds.
    fs::remove(userEntry(), error);
    if (error) throw Failure("remove " + userEntry().string() + ": " + error.message());
}

}  // namespace velto::host
