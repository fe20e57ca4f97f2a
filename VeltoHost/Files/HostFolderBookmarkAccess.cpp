/*
 * Turns a folder into a JSON bookmark and back again. Making one reads the folder's identity and
 * writes it beside the path; resolving decodes that record, looks at the path once more and
 * reports the bookmark stale when the identity found there differs. A path with no folder at it
 * fails in both directions.
 */
#include "VeltoHost/Files/HostFolderBookmarkAccess.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto::host {

namespace {

struct FolderStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The folder itself, never a symbolic link in its place.
std::optional<FolderStatus> folderStatus(const std::filesystem::path& url) {
    struct stat info {};
    if (::lstat(url.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderStatus{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

Bytes SystemHostFolderBookmarkAccess::makeBookmark(const Path& url) {
    if (!url.is_absolute()) throw HostFolderBookmarkError("a bookmark needs an absolute folder path");
    auto status = folderStatus(url);
    if (!status) throw HostFolderBookmarkError("the folder cannot be read");
    const std::string& path = url.native();
    // The path goes in as base64 because a POSIX file name is a string of bytes that need not be
    // valid UTF-8, which JSON text has to be.
    JSON record = {{"path", base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()))},
                   {"device", status->device},
                   {"inode", status->inode}};
    return writeJSONBytes(record, JSONStyle::sortedKeys);
}

HostFolderBookmarkAccess::Resolution SystemHostFolderBookmarkAccess::resolveBookmark(ByteView bookmark) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    Path url;
    // A parse failure, a missing field and a field of the wrong type all leave here as the same
    // error.
    try {
        JSON record = parseJSON(bookmark);
        JSONObjectReader reader(record);
        Bytes path = reader.bytes("path");
        device = reader.uint64("device");
        inode = reader.uint64("inode");
        url = Path(std::string(path.begin(), path.end()));
    } catch (const std::exception&) {
        throw HostFolderBookmarkError("the bookmark is damaged");
    }
    auto status = folderStatus(url);
    if (!status) throw HostFolderBookmarkError("no folder is at the bookmarked place");
    // A different folder at the old place: the store sees the identity differ and drops it.
    return Resolution{url, status->device != device || status->inode != inode};
}

}  // namespace velto::host
