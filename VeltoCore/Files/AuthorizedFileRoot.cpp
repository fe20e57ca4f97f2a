/*
 * Lists folders and opens files below one held directory descriptor, checking the authorization
 * flag and the path before touching the disk. Both kinds of listing and the send path reach their
 * folder through walkFolders. Paged listing keeps a single Listing between calls: openListing
 * creates it, refill gathers a sorted window over one or more requests, nextPage cuts pages from
 * it, and listPage guards it with a one-use cursor, a deadline and a check that the folder is
 * unchanged. Opening a new listing drops the previous one.
 */
#include "VeltoCore/Files/AuthorizedFileRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "VeltoCore/Files/FileNameText.h"
#include "VeltoCore/Files/FileTransferError.h"

namespace velto {

namespace {

using Case = FileTransferError::Case;

constexpr int directoryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// An entry with its canonical name, the key of the listing order.
struct Candidate {
    std::string key;
    FileBrowserEntry entry;
};

// Used both for sorting and for the comparison with the last served entry; with two different
// orders, pages would skip or repeat names.
bool before(const Candidate& a, const Candidate& b) {
    return fileNameText::compareNames(a.key, a.entry.name, b.key, b.entry.name) < 0;
}

// Walks `path` from `directory`, one component at a time, never through a link. The result is
// the folder the path names.
FileDescriptor walkFolders(int directory, std::string_view path) {
    // Opening "." yields a descriptor with its own read position, so reading the result does not
    // move that of the held folder. An empty path returns this descriptor.
    FileDescriptor current(::openat(directory, ".", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!current) failWith(Case::ioFailure);
    std::size_t start = 0;
    // Nothing in this loop rejects .. as a component, so callers must validate the path first. For
    // a/b the first pass takes a and moves start to 2; the second finds no slash, takes b up to
    // size 3 and sets start to 4, which ends the loop.
    while (start < path.size()) {
        auto end = std::min(path.find('/', start), path.size());
        std::string component(path.substr(start, end - start));
        current = FileDescriptor(::openat(current.get(), component.c_str(), directoryFlags));
        if (!current) failWith(Case::ioFailure);
        start = end + 1;
    }
    return current;
}

// The entry a directory record becomes, or none when it is hidden, badly named, unreadable or
// neither a folder nor a regular file.
std::optional<FileBrowserEntry> entryOf(int folder, const char* recordName) {
    std::string_view name(recordName);
    if (fileNameText::beginsWithFullStop(name) || !FileTransferMessage::validName(name) ||
        !fileNameText::isValidUTF8(name)) {
        return std::nullopt;
    }
    struct stat info {};
    // Status is read without following a link, so a symbolic link shows up as a link and is
    // dropped by the type test below.
    if (::fstatat(folder, recordName, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return std::nullopt;
    return FileBrowserEntry{std::string(name), S_ISDIR(info.st_mode),
                            info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0};
}

// The name tests of entryOf alone, which let refill discard a record before paying for fstatat.
// Keep the two in step.
bool visible(const char* recordName) {
    std::string_view name(recordName);
    return !fileNameText::beginsWithFullStop(name) && FileTransferMessage::validName(name) &&
           fileNameText::isValidUTF8(name);
}

}  // namespace

// State of one paged listing between requests. The stream position, found and overflowed belong to
// the pass in progress, ready and readyFront to the window being served, and after marks where the
// next pass resumes.
class AuthorizedFileRoot::Listing {
  public:
    Listing(FileDescriptor folder, std::string relativePath, double now)
        : path(std::move(relativePath)), stream_(std::move(folder)) {
        if (!stream_) failWith(Case::ioFailure);
        struct stat info {};
        if (::fstat(::dirfd(stream_.get()), &info) != 0) failWith(Case::ioFailure);
        modifiedSeconds = info.st_mtim.tv_sec;
        modifiedNanoseconds = info.st_mtim.tv_nsec;
        cursor = UUID::random();
        deadline = now + cursorLifetimeSeconds;
    }

    // The folder has not gained, lost or renamed an entry since the listing opened.
    bool isCurrent() const {
        struct stat info {};
        return ::fstat(::dirfd(stream_.get()), &info) == 0 && info.st_mtim.tv_sec == modifiedSeconds &&
               info.st_mtim.tv_nsec == modifiedNanoseconds;
    }

    DIR* stream() const { return stream_.get(); }

    std::string path;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    UUID cursor;
    double deadline = 0;
    std::optional<Candidate> after;
    std::vector<Candidate> found;
    bool overflowed = false;
    std::vector<FileBrowserEntry> ready;
    std::size_t readyFront = 0;
    // Starts true so that the first request triggers a pass even though ready is empty.
    bool more = true;

  private:
    DirectoryStream stream_;
};

AuthorizedFileRoot::AuthorizedFileRoot(const std::filesystem::path& authorizedDirectory, const UUID& id)
    : descriptor_{id, FileBrowserRoot::label(authorizedDirectory)},
      directory_(::open(authorizedDirectory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)) {
    if (!directory_) failWith(Case::ioFailure);
}

AuthorizedFileRoot::~AuthorizedFileRoot() = default;

bool AuthorizedFileRoot::isSameDirectory(const std::filesystem::path& path) const {
    FileDescriptor other(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!other) return false;
    struct stat a {
    }, b{};
    // Device and inode together identify a folder, so two different paths to it still match.
    return ::fstat(other.get(), &a) == 0 && ::fstat(directory_.get(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::vector<FileBrowserEntry> AuthorizedFileRoot::list(std::string_view relativePath, bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    if (!FileBrowserMessage::validRelativePath(relativePath)) failWith(Case::invalidManifest);
    DirectoryStream stream(walkFolders(directory_.get(), relativePath));
    if (!stream) failWith(Case::ioFailure);
    std::vector<Candidate> candidates;
    // The budget counts records read, hidden ones included, so entries beyond it are not
    // considered even if they would sort first.
    for (std::size_t records = 0; records < recordBudget; ++records) {
        auto* record = ::readdir(stream.get());
        if (record == nullptr) break;
        if (auto entry = entryOf(::dirfd(stream.get()), record->d_name)) {
            // Braces evaluate left to right, so the key is computed before the entry is moved
            // from.
            candidates.push_back({fileNameText::canonical(entry->name), std::move(*entry)});
        }
    }
    auto count = std::min(candidates.size(), FileBrowserMessage::maximumEntries);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                      candidates.end(), before);
    std::vector<FileBrowserEntry> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back(std::move(candidates[i].entry));
    return result;
}

AuthorizedFileRoot::Page AuthorizedFileRoot::listPage(std::string_view relativePath,
                                                      const std::optional<UUID>& cursor, bool authorized,
                                                      double now) {
    if (!authorized) failWith(Case::unauthorized);
    if (!FileBrowserMessage::validRelativePath(relativePath) || !std::isfinite(now) || now < 0) {
        failWith(Case::invalidManifest);
    }
    if (!cursor) {
        // The old listing goes first, so after a failed open there is none left and its cursor no
        // longer works.
        listing_.reset();
        listing_ = openListing(relativePath, now);
    } else if (!listing_ || listing_->path != relativePath || listing_->cursor != *cursor ||
               now < listing_->deadline - cursorLifetimeSeconds || now > listing_->deadline) {
        // Reached by a wrong path or cursor, or by a time outside the cursor's life: one issued at
        // 100 works from 100 to 160, both included. The stored listing stays, so the right cursor
        // can still be used.
        failWith(Case::unauthorized);
    }
    if (!listing_->isCurrent()) {
        listing_.reset();
        failWith(Case::conflict);
    }
    auto page = nextPage(*listing_);
    // Checked again because a change during the read could have made the page miss or repeat an
    // entry; such a page is thrown away.
    if (!listing_->isCurrent()) {
        listing_.reset();
        failWith(Case::conflict);
    }
    if (!page.nextCursor) {
        listing_.reset();
        return page;
    }
    // Each page replaces the cursor, so one cursor fetches one page, and the deadline restarts: a
    // request at 130 moves it to 190.
    listing_->cursor = UUID::random();
    listing_->deadline = now + cursorLifetimeSeconds;
    page.nextCursor = listing_->cursor;
    return page;
}

std::unique_ptr<AuthorizedFileRoot::Listing> AuthorizedFileRoot::openListing(std::string_view relativePath,
                                                                             double now) {
    return std::make_unique<Listing>(walkFolders(directory_.get(), relativePath), std::string(relativePath),
                                     now);
}

// A page whose `nextCursor` is set (to any value) when it is not the last.
AuthorizedFileRoot::Page AuthorizedFileRoot::nextPage(Listing& listing) {
    Page page;
    bool empty = listing.readyFront == listing.ready.size();
    if (empty && !listing.more) return page;
    // An unfinished pass gives an empty page that still has a cursor, so a caller must go on until
    // the cursor is absent and not stop at an empty page.
    if (empty && !refill(listing)) {
        page.nextCursor = UUID();
        return page;
    }
    auto take = std::min(FileBrowserMessage::maximumEntries, listing.ready.size() - listing.readyFront);
    for (std::size_t i = 0; i < take; ++i) page.entries.push_back(listing.ready[listing.readyFront++]);
    if (take > 0) {
        const auto& last = page.entries.back();
        listing.after = Candidate{fileNameText::canonical(last.name), last};
    }
    if (listing.readyFront < listing.ready.size() || listing.more) page.nextCursor = UUID();
    return page;
}

// Returns true once a pass reaches the end of the folder, with the next sorted window in ready.
// False means the record budget ran out first; the stream keeps its position and found its
// content, and the next request goes on from there. With 10000 visible entries and a window of
// 4096, successive passes yield 4096, 4096 and 1808 entries, and each pass takes three requests.
bool AuthorizedFileRoot::refill(Listing& listing) {
    auto window = static_cast<std::size_t>(window_);
    int folder = ::dirfd(listing.stream());
    for (std::size_t records = 0; records < recordBudget; ++records) {
        auto* record = ::readdir(listing.stream());
        if (record == nullptr) {
            std::sort(listing.found.begin(), listing.found.end(), before);
            // More remains if candidates were cut earlier in this pass or are about to be cut on
            // the next line.
            listing.more = listing.overflowed || listing.found.size() > window;
            if (listing.found.size() > window) listing.found.resize(window);
            listing.ready.clear();
            listing.readyFront = 0;
            for (auto& candidate : listing.found) listing.ready.push_back(std::move(candidate.entry));
            listing.found.clear();
            listing.found.shrink_to_fit();
            listing.overflowed = false;
            ::rewinddir(listing.stream());
            return true;
        }
        // Order first: records already served cost no status read.
        if (!visible(record->d_name)) continue;
        Candidate named{fileNameText::canonical(record->d_name), {}};
        named.entry.name = record->d_name;
        if (listing.after && !before(*listing.after, named)) continue;
        auto entry = entryOf(folder, record->d_name);
        if (!entry) continue;
        named.entry = std::move(*entry);
        listing.found.push_back(std::move(named));
        // Keeps found below twice the window. A candidate cut here has a full window of entries
        // sorted ahead of it, so it cannot belong to this window; a later pass finds it again.
        if (listing.found.size() >= 2 * window) {
            std::sort(listing.found.begin(), listing.found.end(), before);
            listing.found.resize(window);
            listing.overflowed = true;
        }
    }
    return false;
}

std::unique_ptr<FileTransferSender> AuthorizedFileRoot::sender(std::string_view relativePath,
                                                               const UUID& requestID, bool authorized) {
    return openForSending(directory_.get(), relativePath, requestID, authorized, FileTransferDiskOperations(),
                          nullptr);
}

std::unique_ptr<FileTransferSender> AuthorizedFileRoot::openForSending(
    int directory, std::string_view relativePath, const UUID& requestID, bool authorized,
    const FileTransferDiskOperations& disk, std::shared_ptr<const std::atomic<bool>> cancelled) {
    if (!authorized) failWith(Case::unauthorized);
    if (relativePath.empty() || !FileBrowserMessage::validRelativePath(relativePath))
        failWith(Case::invalidManifest);
    auto slash = relativePath.rfind('/');
    // For a/b/c.txt the parent is a/b and the name c.txt. Without a slash the parent path is empty
    // and walkFolders returns the starting folder.
    auto parentPath = slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash);
    std::string name(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
    auto parent = walkFolders(directory, parentPath);

    // Only a regular file is ever opened: a pipe, device or terminal below a shared folder
    // could stall or change state on open. Checked without following a link, opened, then
    // checked again to be the same file.
    struct stat seen {};
    if (::fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(seen.st_mode)) {
        failWith(Case::ioFailure);
    }
    if (!S_ISREG(seen.st_mode)) failWith(Case::invalidManifest);
    // The file can still be swapped after the status read. O_NONBLOCK keeps the open of a pipe
    // from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    FileDescriptor file(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) failWith(Case::ioFailure);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) failWith(Case::ioFailure);
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) failWith(Case::integrity);
    return std::make_unique<FileTransferSender>(std::move(file), std::move(name), requestID, disk,
                                                std::move(cancelled));
}

}  // namespace velto
