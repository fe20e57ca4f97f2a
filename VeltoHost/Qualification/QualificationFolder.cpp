/*
 * Opens a private directory, reads small request files from it and appends lines to output files
 * in it. open() checks the directory through the descriptor it keeps, and requests() and
 * openForAppending() reach files relative to that descriptor, so later work stays with the
 * directory that was checked even if its path is renamed. Entries that fail a check are passed
 * over without a log line, while fromEnvironment() logs why a folder was refused.
 */
#include "VeltoHost/Qualification/QualificationFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"

namespace velto::host {
namespace {

bool isRequestID(std::string_view id) {
    if (id.empty() || id.size() > QualificationFolder::maxRequestIDBytes) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Only the ends are trimmed: "  a b\n" has first 2 and last 4, so the three characters "a b"
// remain. Text made only of blanks becomes empty.
std::string trimmedLine(std::string text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void fail(std::string* problem, std::string text) {
    if (problem) *problem = std::move(text);
}

}  // namespace

std::unique_ptr<QualificationFolder> QualificationFolder::open(const std::string& path, std::string* problem) {
    if (path.empty() || path.front() != '/') {
        fail(problem, "the qualification folder must be an absolute path");
        return nullptr;
    }
    // An existing entry is accepted here because the checks below decide whether it will do. mkdir
    // makes only the last part of the path, so the parent has to exist.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(problem, std::string("the qualification folder cannot be made: ") + std::strerror(errno));
        return nullptr;
    }
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        fail(problem, std::string("the qualification folder cannot be opened: ") + std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail(problem, "the qualification folder is not a folder");
        return nullptr;
    }
    if (info.st_uid != ::geteuid()) {
        fail(problem, "the qualification folder belongs to another user");
        return nullptr;
    }
    // One permission bit for group or others is enough to refuse the folder: 0750 & 077 leaves
    // 050, while 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        fail(problem, "the qualification folder is open to other users (it must have mode 0700)");
        return nullptr;
    }
    return std::unique_ptr<QualificationFolder>(new QualificationFolder(path, std::move(folder)));
}

std::unique_ptr<QualificationFolder> QualificationFolder::fromEnvironment() {
    const char* path = std::getenv(environmentVariable);
    if (path == nullptr || *path == '\0') return nullptr;
    std::string problem;
    auto folder = open(path, &problem);
    if (!folder) qualificationLog.error("Qualification harness off: " + problem);
    return folder;
}

std::vector<QualificationFolder::Request> QualificationFolder::requests() const {
    std::vector<Request> found;
    DirectoryStream stream(folder_.duplicate());
    if (!stream) return found;
    // The duplicate shares the folder descriptor's position, which the last pass left at the end.
    ::rewinddir(stream.get());
    const std::string_view suffix(requestSuffix);
    while (dirent* entry = ::readdir(stream.get())) {
        std::string_view name(entry->d_name);
        // The length test drops a file named just ".request", whose identifier would be empty;
        // "a-1.request" yields "a-1".
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        auto id = name.substr(0, name.size() - suffix.size());
        if (!isRequestID(id)) continue;
        // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the fstat
        // check then drops it as not a regular file.
        FileDescriptor file(::openat(folder_.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) continue;
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            info.st_size > static_cast<off_t>(maxRequestBytes)) {
            continue;
        }
        // The buffer has room for one byte past the limit, so a file that grew after fstat shows
        // itself: a read of 257 bytes is dropped, one of 256 is kept.
        std::string text(maxRequestBytes + 1, '\0');
        auto count = ::read(file.get(), text.data(), text.size());
        if (count < 0 || static_cast<std::size_t>(count) > maxRequestBytes) continue;
        text.resize(static_cast<std::size_t>(count));
        found.push_back({std::string(id), trimmedLine(std::move(text))});
    }
    // readdir gives no fixed order. Identifiers compare as text, so "10" comes before "9".
    std::sort(found.begin(), found.end(), [](const Request& a, const Request& b) { return a.id < b.id; });
    return found;
}

FileDescriptor QualificationFolder::openForAppending(std::string_view fileName) const {
    return FileDescriptor(::openat(folder_.get(), std::string(fileName).c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool appendLine(const FileDescriptor& file, std::string_view line) {
    if (!file) return false;
    std::string text(line);
    text.push_back('\n');
    auto written = ::write(file.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size());
}

}  // namespace velto::host
