#pragma once

#include <filesystem>
#include <vector>

namespace velto::host {

// Shows folders to the host user in the desktop's file manager, with the given items selected.
// Called on the main thread; reports nothing back.
class FileViewer {
public:
    virtual ~FileViewer() = default;
    virtual void activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& urls) = 0;
};

}  // namespace velto::host
