#pragma once

#include <chrono>
#include <string>

#include "VeltoHost/Files/FileViewer.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

// The file manager over org.freedesktop.FileManager1.ShowItems on the session bus; when no file
// manager answers, `opener` (xdg-open) is started for each folder, without a shell, the path its
// one argument. The bus call waits at most `timeout`.
class FileManagerFileViewer final : public FileViewer {
public:
    static constexpr auto timeout = std::chrono::milliseconds(1000);

    explicit FileManagerFileViewer(DBusBus bus = DBusBus::session(), std::string opener = "xdg-open")
        : bus_(std::move(bus)), opener_(std::move(opener)) {}

    void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& urls) override;

    // Whether the file manager took the items.
    bool showItems(const std::vector<std::filesystem::path>& urls) const;
    // Starts the opener on each path; whether every start succeeded.
    bool open(const std::vector<std::filesystem::path>& urls) const;

private:
    DBusBus bus_;
    std::string opener_;
};

}  // namespace velto::host
