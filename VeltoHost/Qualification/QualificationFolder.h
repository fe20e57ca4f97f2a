#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Files/FileDescriptor.h"

namespace velto::host {

// The one folder through which a qualification run talks to the host: the driver drops
// command requests into it, the host appends acknowledgements and telemetry. Only a folder that
// belongs to this user and that nobody else may enter is used, so no other account can command
// the host or read what it reports. Main thread.
class QualificationFolder {
public:
    // Names the folder; without it the harness does not exist in this process.
    static constexpr const char* environmentVariable = "VELTO_QUALIFICATION_DIR";
    static constexpr const char* requestSuffix = ".request";
    static constexpr const char* acknowledgementsFile = "acknowledgements.jsonl";
    static constexpr const char* telemetryFile = "telemetry.jsonl";
    static constexpr std::size_t maxRequestBytes = 256;
    static constexpr std::size_t maxRequestIDBytes = 64;

    struct Request {
        std::string id;    // the file name without its suffix
        std::string text;  // the file's text, surrounding white space removed
    };

    // Opens `path`, making it (mode 0700) when it does not exist. None, with the reason in
    // `problem`, when it is not a real folder of this user closed to everybody else.
    static std::unique_ptr<QualificationFolder> open(const std::string& path, std::string* problem = nullptr);

    // The folder the environment names, or none when the switch is off or the folder refused.
    static std::unique_ptr<QualificationFolder> fromEnvironment();

    // The requests now in the folder, ordered by identifier. Files that are not plain files of
    // this user, that are too large, or whose identifier is not 1 to 64 letters, digits, "-"
    // or "_" are passed over.
    std::vector<Request> requests() const;

    // A file of the folder opened for appending (made 0600 when new); invalid when that failed.
    FileDescriptor openForAppending(std::string_view fileName) const;

    const std::string& path() const { return path_; }

private:
    QualificationFolder(std::string path, FileDescriptor folder) : path_(std::move(path)), folder_(std::move(folder)) {}

    std::string path_;
    FileDescriptor folder_;
};

// Appends one line to a file opened for appending, in one write, so that a reader never sees
// half a line; false when it failed or there is no file.
bool appendLine(const FileDescriptor& file, std::string_view line);

}  // namespace velto::host
