#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velto::host {

// The sign-in callback's way back into this program: a desktop entry,
// "morrowglint-host-sign-in.desktop" in the user's applications folder
// ($XDG_DATA_HOME/applications), whose command is this program in its hand-off mode, made the
// user's handler of "x-scheme-handler/morrowglint-host" in $XDG_CONFIG_HOME/mimeapps.list. Both
// files are written atomically, and only when they change; every other line of mimeapps.list
// stays as it was.
class XDGSchemeHandler {
public:
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static constexpr const char* entryName = "morrowglint-host-sign-in.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/morrowglint-host";

    // The user's folders and the running program.
    XDGSchemeHandler();
    XDGSchemeHandler(std::filesystem::path applicationsFolder, std::filesystem::path mimeAppsFile,
                     std::filesystem::path program);

    // Writes the entry and makes it the scheme's handler. Throws Failure.
    void registerHandler() const;

    std::filesystem::path entry() const { return applicationsFolder_ / entryName; }
    // The entry's text for `program`.
    static std::string entryText(const std::filesystem::path& program);

private:
    std::filesystem::path applicationsFolder_;
    std::filesystem::path mimeAppsFile_;
    std::filesystem::path program_;
};

}  // namespace velto::host
