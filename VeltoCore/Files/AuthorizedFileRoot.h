#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTransferDiskOperations.h"
#include "VeltoCore/Files/FileTransferSender.h"

namespace velto {

// One shared folder, held open as a descriptor for as long as it is shared. Every access
// walks the client's path from that descriptor one component at a time without following a
// link, so nothing outside the folder can be reached however it is moved or renamed. Hidden
// names are never listed. One caller at a time; errors are FileTransferError.
class AuthorizedFileRoot {
  public:
    static constexpr std::int64_t listingWindow = 4096;
    // Directory records read by `list` and by each `listPage` request at most.
    static constexpr std::size_t recordBudget = 4096;
    static constexpr double cursorLifetimeSeconds = 60;

    struct Page {
        std::vector<FileBrowserEntry> entries;
        std::optional<UUID> nextCursor;
    };

    // Opens the folder (not a link) read-only; ioFailure otherwise.
    AuthorizedFileRoot(const std::filesystem::path& authorizedDirectory, const UUID& id);
    ~AuthorizedFileRoot();
    AuthorizedFileRoot(const AuthorizedFileRoot&) = delete;
    AuthorizedFileRoot& operator=(const AuthorizedFileRoot&) = delete;

    const FileBrowserRoot& descriptor() const { return descriptor_; }
    // The held folder; it never changes while the root lives.
    int directory() const { return directory_.get(); }
    std::int64_t window() const { return window_; }

    // Whether the folder at `path` (opened without following a link) is the held one.
    bool isSameDirectory(const std::filesystem::path& path) const;

    // The first 32 entries, in listing order, of the first 4096 records of the folder.
    std::vector<FileBrowserEntry> list(std::string_view relativePath, bool authorized);
    // One page of a paged listing; `now` is seconds on a clock that never runs backwards.
    Page listPage(std::string_view relativePath, const std::optional<UUID>& cursor, bool authorized,
                  double now);
    // Opens a regular file below the folder and hashes it for sending.
    std::unique_ptr<FileTransferSender> sender(std::string_view relativePath, const UUID& requestID,
                                               bool authorized);

    // The steps of `sender` on any folder descriptor, with given disk operations and an
    // optional cancellation flag: used by the worker's background hash on its own copy of the
    // folder's descriptor.
    static std::unique_ptr<FileTransferSender> openForSending(
        int directory, std::string_view relativePath, const UUID& requestID, bool authorized,
        const FileTransferDiskOperations& disk, std::shared_ptr<const std::atomic<bool>> cancelled);

  private:
    class Listing;

    std::unique_ptr<Listing> openListing(std::string_view relativePath, double now);
    Page nextPage(Listing& listing);
    bool refill(Listing& listing);

    FileBrowserRoot descriptor_;
    FileDescriptor directory_;
    const std::int64_t window_ = listingWindow;
    std::unique_ptr<Listing> listing_;
};

}  // namespace velto
