/*
 * Groups the files of unfinished uploads by transfer ID and deletes whole groups until the rest
 * fit the limits. sweep() drives it: scan() builds one Entry per ID from the directory, taking
 * announced sizes through reservation(), and remove() deletes an Entry's files under a file lock.
 * Nothing is cached between calls, so a sweep starts from what the disk shows.
 */
#include "VeltoCore/Files/FileTransferRetention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Files/InboxNames.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

std::optional<UUID> FileTransferRetention::transferID(const std::string& fileNamed) {
    return inboxNames::transferID(fileNamed);
}

std::vector<FileTransferRetention::Entry> FileTransferRetention::scan() const {
    // Opening "." again gives the stream a read position of its own; a duplicate of directory_
    // would share one with it.
    DirectoryStream stream(FileDescriptor(::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream) failWith(FileTransferError::Case::ioFailure);
    std::vector<Entry> entries;
    auto owner = ::geteuid();
    while (auto* record = ::readdir(stream.get())) {
        std::string name = record->d_name;
        auto id = transferID(name);
        if (!id) continue;
        struct stat info {};
        // The name itself is examined, so links are skipped, as are files of another user or with
        // a second hard link. Skipped files are neither counted nor deleted.
        if (::fstatat(directory_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != owner || info.st_nlink != 1 || info.st_size < 0)
            continue;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == *id; });
        if (it == entries.end()) it = entries.insert(entries.end(), Entry{*id, {}, 0, 0});
        it->files.push_back(name);
        it->touched = std::max(it->touched, static_cast<double>(info.st_mtim.tv_sec));
        // A group weighs the larger of what is on disk and what its manifest announces: 3 MB
        // received of a 10 MB upload counts as 10 MB.
        if (inboxNames::isPartName(name)) {
            it->bytes = std::max(it->bytes, static_cast<std::uint64_t>(info.st_size));
        } else if (auto reserved = reservation(name); reserved && reserved->id == *id) {
            it->bytes = std::max(it->bytes, reserved->size);
        }
    }
    return entries;
}

std::optional<FileTransferRetention::Reservation> FileTransferRetention::reservation(
    const std::string& named) const {
    FileDescriptor file(::openat(directory_, named.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    // The spare byte tells a manifest at the limit from one over it.
    Bytes buffer(inboxNames::maxManifestBytes + 1);
    auto count = ::read(file.get(), buffer.data(), buffer.size());
    if (count <= 0 || static_cast<std::size_t>(count) > inboxNames::maxManifestBytes) return std::nullopt;
    try {
        JSON document = parseJSON(ByteView(buffer).first(static_cast<std::size_t>(count)));
        JSONObjectReader r(document);
        return Reservation{r.uuid("id"), r.uint64("size")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool FileTransferRetention::remove(const Entry& entry) const {
    // Locks the part file if the group has one, else its first file, which exists because scan()
    // adds a name to each Entry it creates. The lock lasts until return and so covers the
    // deletions.
    std::string part = inboxNames::partName(entry.id);
    const std::string& lockName = std::find(entry.files.begin(), entry.files.end(), part) != entry.files.end()
                                      ? part
                                      : entry.files.front();
    FileDescriptor lock(
        ::openat(directory_, lockName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) {
        if (errno == ENOENT) return true;
        failWith(FileTransferError::Case::ioFailure);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    for (const auto& name : entry.files) {
        if (::unlinkat(directory_, name.c_str(), 0) != 0 && errno != ENOENT)
            failWith(FileTransferError::Case::ioFailure);
    }
    if (::fsync(directory_) != 0) failWith(FileTransferError::Case::ioFailure);
    return true;
}

std::uint64_t FileTransferRetention::totalBytes(const std::vector<Entry>& of, std::uint64_t adding) {
    std::uint64_t total = adding;
    for (const auto& entry : of) {
        // Compares by subtraction because the sum could wrap; on overflow the total sticks at the
        // maximum.
        if (entry.bytes > std::numeric_limits<std::uint64_t>::max() - total)
            return std::numeric_limits<std::uint64_t>::max();
        total += entry.bytes;
    }
    return total;
}

void FileTransferRetention::sweep(const UUID& excluding, std::uint64_t reserving,
                                  std::chrono::system_clock::time_point now) const {
    auto entries = scan();
    std::erase_if(entries, [&](const Entry& e) { return e.id == excluding; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.touched < b.touched; });

    double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    // remove() runs only for entries past the age limit; a locked one stays in the list and still
    // counts below.
    std::erase_if(entries,
                  [&](const Entry& e) { return nowSeconds - e.touched > maximumAgeSeconds && remove(e); });

    // Each round deletes the oldest entry that isn't locked, then measures again, so nine entries
    // need at least two rounds. If reserving alone exceeds the budget, no deletion helps and the
    // loop ends in backpressure.
    while (entries.size() > maximumEntries || totalBytes(entries, reserving) > maximumBytes_) {
        auto removable =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return remove(e); });
        if (removable == entries.end()) failWith(FileTransferError::Case::backpressure);
        entries.erase(removable);
    }
}

}  // namespace velto
