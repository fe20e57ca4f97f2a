#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "VeltoHost/App/LaunchAtLoginBackend.h"

namespace velto::host {

// Launch at login as an XDG autostart entry, "morrowglint-host.desktop" in the user's autostart
// folder, with the program's absolute path as its command, written atomically.
//
// An entry of that name that the system installed (in an autostart folder of XDG_CONFIG_DIRS)
// counts as enabled while no user entry of that name hides it; the user's own entry always
// wins. Switching off removes the user's entry, and where a system entry would still start
// the host, writes in its place a user entry with "Hidden=true", the standard way to switch a
// system entry off for one user.
class XDGAutostartBackend final : public LaunchAtLoginBackend {
public:
    static constexpr const char* entryName = "morrowglint-host.desktop";

    // The user's folder ($XDG_CONFIG_HOME/autostart), the system's ($XDG_CONFIG_DIRS, each with
    // "autostart"), the running program.
    XDGAutostartBackend();
    XDGAutostartBackend(std::filesystem::path userFolder, std::vector<std::filesystem::path> systemFolders,
                        std::filesystem::path program);

    LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

    std::filesystem::path userEntry() const { return userFolder_ / entryName; }
    // The entry's text for `program`.
    static std::string entryText(const std::filesystem::path& program);

private:
    // Whether an entry file starts the host: present, not hidden, not switched off.
    static bool entryStarts(const std::filesystem::path& file);
    bool systemEntryStarts() const;
    void write(const std::string& text);

    std::filesystem::path userFolder_;
    std::vector<std::filesystem::path> systemFolders_;
    std::filesystem::path program_;
};

}  // namespace velto::host
