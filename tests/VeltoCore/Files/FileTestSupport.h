#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto::testing {

// A private temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-files-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Folders made read-only by a test must be writable again to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// What folder-sharing tests start from, in `root`: the host's owner-only records folder and an
// empty folder to share.
struct SharingFolders {
    std::filesystem::path records;
    std::filesystem::path shared;

    static SharingFolders makeIn(const std::filesystem::path& root, const std::string& sharedName = "Photos") {
        SharingFolders folders{root / "records", root / sharedName};
        ::mkdir(folders.records.c_str(), 0700);
        std::filesystem::create_directory(folders.shared);
        return folders;
    }
};

inline void writeFile(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    writeFile(path, bytesOf(content));
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic content of any size.
inline Bytes patternBytes(std::size_t size, std::uint8_t first = 1) {
    Bytes bytes(size);
    std::uint32_t state = first;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// The case a FileTransferError carries, or a note that something else happened.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FileTransferError& e) {
        return std::string(toString(e.errorCase()));
    } catch (const FileTransferCancelled&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "none";
}

// Owner and permission checks mean nothing to root: such tests run again as an unprivileged
// user (scripts/test) and skip as root.
#define VELTO_SKIP_AS_ROOT()                                                                     \
    do {                                                                                         \
        if (::geteuid() == 0) GTEST_SKIP() << "permission checks pass for root; run unprivileged"; \
    } while (0)

}  // namespace velto::testing
