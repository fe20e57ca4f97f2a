/*
 * Keeps each device's shared folders as a list of records, matching a folder by its device and
 * inode numbers, not by its path. Changes follow one path: load the whole list, alter it in
 * memory, save it whole. File access goes through the directory descriptor that the constructor
 * opened and checked. Restoring sorts records into those found now, those kept for a later try and
 * those dropped, and hands any security scope it entered to the caller along with the folder.
 */
#include "VeltoHost/Files/HostSharedFolderStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto::host {

namespace {

using Case = FileTransferError::Case;

[[noreturn]] void fail(Case errorCase) { throw FileTransferError(errorCase); }

// Any group or other permission bit is enough to fail: 0600 and 0700 pass, 0640 does not.
bool ownerOnly(const struct stat& info) {
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

JSON recordJSON(const FileBrowserRoot& root, const Bytes& bookmark, std::uint64_t device, std::uint64_t inode) {
    return JSON{{"root", {{"id", root.id.uuidString()}, {"displayName", root.displayName}}},
                {"bookmark", base64Encode(bookmark)},
                {"device", device},
                {"inode", inode}};
}

}  // namespace

HostSharedFolderStore::HostSharedFolderStore(std::optional<Path> directory,
                                             std::shared_ptr<HostFolderBookmarkAccess> bookmarks)
    : bookmarks_(std::move(bookmarks)) {
    Path folder = directory ? *directory : defaultDirectory();
    // Only what is created here gets 0700; an existing folder keeps its mode and is checked.
    Path made;
    // Creates the path one prefix at a time: for /a/b it tries /, /a and /a/b. A failed mkdir is
    // accepted when a folder is already there.
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0) {
            // Saved first, because the stat below may overwrite errno.
            int error = errno;
            struct stat existing {};
            if (::stat(made.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
                throw std::system_error(error, std::generic_category(), "cannot create " + made.string());
            }
        }
    }
    // Ownership and mode are read from the open descriptor, so the folder that was checked is the
    // one used later, even if its path is replaced. O_NOFOLLOW refuses a symbolic link as the last
    // component.
    FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!opened || ::fstat(opened.get(), &info) != 0 || !ownerOnly(info)) fail(Case::unauthorized);
    directory_ = std::move(opened);
}

HostSharedFolderStore::Path HostSharedFolderStore::defaultDirectory() {
    return FilePairStore::defaultLocation().parent_path() / "SharedFolders";
}

// Hashing gives every accepted identifier a name of 69 characters, 64 digits and the suffix, so a
// slash or an overlong identifier never reaches the file system.
std::string HostSharedFolderStore::recordFileName(const std::string& deviceID) {
    if (deviceID.empty() || deviceID.size() > maximumDeviceIDBytes) fail(Case::invalidManifest);
    return hexString(sha256(bytesOf(deviceID))) + ".json";
}

HostSharedFolderStore::Identity HostSharedFolderStore::folderIdentity(const Path& url) {
    FileDescriptor folder(::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0) fail(Case::ioFailure);
    return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::vector<HostSharedFolderStore::Record> HostSharedFolderStore::load(const std::string& deviceID) {
    auto name = recordFileName(deviceID);
    // O_NONBLOCK keeps the open from waiting on a FIFO under this name; the regular file check
    // below then refuses it.
    FileDescriptor file(::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return {};
        fail(Case::ioFailure);
    }
    struct stat info {};
    // An empty file is refused too, since save writes at least the two characters of an empty
    // array.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || !ownerOnly(info) ||
        info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > maximumFileBytes) {
        fail(Case::integrity);
    }
    Bytes data(static_cast<std::size_t>(info.st_size), 0);
    auto got = ::read(file.get(), data.data(), data.size());
    if (got < 0 || static_cast<std::size_t>(got) != data.size()) fail(Case::ioFailure);

    JSON document = parseJSON(data);
    if (!document.is_array()) json::typeMismatch({}, "Array", document);
    std::vector<Record> records;
    for (std::size_t i = 0; i < document.size(); ++i) {
        JSONObjectReader reader(document[i], json::indexPath({}, i));
        auto root = reader.object("root");
        records.push_back(Record{FileBrowserRoot{root.uuid("id"), root.string("displayName")}, reader.bytes("bookmark"),
                                 reader.uint64("device"), reader.uint64("inode")});
    }
    if (records.size() > maximumRecords) fail(Case::invalidManifest);
    // Identifiers must be unique because forget removes by identifier alone. One duplicate refuses
    // the whole list.
    std::set<UUID> ids;
    for (const auto& record : records) {
        if (!ids.insert(record.root.id).second) fail(Case::invalidManifest);
    }
    for (const auto& record : records) {
        if (record.bookmark.size() > maximumBookmarkBytes ||
            utf8ByteCount(record.root.displayName) > maximumDisplayNameBytes) {
            fail(Case::invalidManifest);
        }
    }
    return records;
}

// Replaces the device's list through a temporary file in the same directory, as a rename is atomic
// only within one file system. A failure before the rename leaves the earlier list untouched.
void HostSharedFolderStore::save(const std::vector<Record>& records, const std::string& deviceID) {
    JSON document = JSON::array();
    for (const auto& r : records) document.push_back(recordJSON(r.root, r.bookmark, r.device, r.inode));
    Bytes data = writeJSONBytes(document, JSONStyle::sortedKeys);
    // Keeps save from writing a file that load would refuse. Sixteen bookmarks of 65536 bytes take
    // 16 * 87384 = 1398144 characters in base64, which leaves about 100000 bytes for the other
    // fields.
    if (data.size() > maximumFileBytes) fail(Case::invalidManifest);

    std::string temporary = UUID::random().uuidString() + ".tmp";
    FileDescriptor file(::openat(directory_.get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) fail(Case::ioFailure);
    // Whatever happens from here, no temporary file stays behind.
    struct RemoveTemporary {
        int directory;
        const std::string& name;
        FileDescriptor& file;
        ~RemoveTemporary() {
            // After a successful rename this name no longer exists, so the unlink removes nothing.
            file.reset();
            ::unlinkat(directory, name.c_str(), 0);
        }
    } cleanup{directory_.get(), temporary, file};

    auto written = ::write(file.get(), data.data(), data.size());
    if (written < 0 || static_cast<std::size_t>(written) != data.size()) fail(Case::ioFailure);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(file.get()) != 0) fail(Case::ioFailure);
    auto name = recordFileName(deviceID);
    if (::renameat(directory_.get(), temporary.c_str(), directory_.get(), name.c_str()) != 0) fail(Case::ioFailure);
    // Makes the rename itself durable. A failure here is reported although the new list is already
    // in place.
    if (::fsync(directory_.get()) != 0) fail(Case::ioFailure);
}

bool HostSharedFolderStore::contains(const Path& url, const std::string& deviceID) {
    auto identity = folderIdentity(url);
    for (const auto& record : load(deviceID)) {
        if (record.device == identity.device && record.inode == identity.inode) return true;
    }
    return false;
}

// Looks for the folder among the records before checking the limit, so a device with a full list
// can still renew a folder it already has.
FileBrowserRoot HostSharedFolderStore::remember(const Path& url, const std::string& deviceID) {
    auto records = load(deviceID);
    auto identity = folderIdentity(url);
    Bytes bookmark = bookmarks_->makeBookmark(url);
    if (bookmark.size() > maximumBookmarkBytes) fail(Case::invalidManifest);
    for (auto& record : records) {
        if (record.device == identity.device && record.inode == identity.inode) {
            // The root and its first label stay: the client knows the folder by them.
            record.bookmark = std::move(bookmark);
            save(records, deviceID);
            return record.root;
        }
    }
    if (records.size() >= maximumRecords) fail(Case::conflict);
    FileBrowserRoot root{UUID::random(), FileBrowserRoot::label(url)};
    records.push_back(Record{root, std::move(bookmark), identity.device, identity.inode});
    save(records, deviceID);
    return root;
}

// An unknown identifier writes nothing. Removing the last record leaves a file with an empty
// array, which loads as no folders.
void HostSharedFolderStore::forget(const UUID& rootID, const std::string& deviceID) {
    auto records = load(deviceID);
    auto kept = records;
    std::erase_if(kept, [&](const Record& r) { return r.root.id == rootID; });
    if (kept.size() == records.size()) return;
    save(kept, deviceID);
}

// Answers in three ways: folder and record when it was found, the record alone when it cannot be
// reached now, and neither when the record must go. Each exit without a folder leaves the scope if
// one was entered.
HostSharedFolderStore::Resolved HostSharedFolderStore::resolve(const Record& record) {
    HostFolderBookmarkAccess::Resolution resolution;
    try {
        resolution = bookmarks_->resolveBookmark(record.bookmark);
    } catch (const std::exception&) {
        return {std::nullopt, record};  // perhaps on a volume that is not mounted now
    }
    if (!resolution.url.is_absolute()) return {std::nullopt, std::nullopt};
    bool scoped = false;
    // The scope has to be entered before the identity check, which opens the folder.
    if (bookmarks_->requiresSecurityScope()) {
        scoped = bookmarks_->startAccessing(resolution.url);
        if (!scoped) return {std::nullopt, record};
    }
    Identity identity;
    try {
        identity = folderIdentity(resolution.url);
    } catch (const FileTransferError&) {
        if (scoped) bookmarks_->stopAccessing(resolution.url);
        return {std::nullopt, record};
    }
    if (identity.device != record.device || identity.inode != record.inode) {
        if (scoped) bookmarks_->stopAccessing(resolution.url);
        return {std::nullopt, std::nullopt};
    }
    Record kept = record;
    // The identity already matched, so this is the same folder and only its bookmark needs
    // renewing. An oversized replacement is ignored, because load would refuse the whole file over
    // it.
    if (resolution.stale) {
        try {
            Bytes fresh = bookmarks_->makeBookmark(resolution.url);
            if (fresh.size() <= maximumBookmarkBytes) kept.bookmark = std::move(fresh);
        } catch (const std::exception&) {
            // The old bookmark still found the folder this time.
        }
    }
    return {Restored{record.root, resolution.url, scoped}, std::move(kept)};
}

// With three records, one found, one unreachable and one leading to another folder, this returns
// one entry and saves two records. The file is rewritten only when a record was dropped or a
// bookmark changed.
std::vector<HostSharedFolderStore::Restored> HostSharedFolderStore::restore(const std::string& deviceID) {
    auto records = load(deviceID);
    if (records.empty()) return {};
    std::vector<Restored> restored;
    std::vector<Record> kept;
    bool changed = false;
    for (const auto& record : records) {
        auto resolved = resolve(record);
        if (resolved.restored) restored.push_back(std::move(*resolved.restored));
        if (!resolved.kept) {
            changed = true;
        } else {
            changed = changed || resolved.kept->bookmark != record.bookmark;
            kept.push_back(std::move(*resolved.kept));
        }
    }
    if (changed) {
        try {
            save(kept, deviceID);
        } catch (...) {
            // The caller gets no list when this throws, so nobody else could leave the scopes
            // already entered.
            for (const auto& entry : restored) {
                if (entry.scoped) bookmarks_->stopAccessing(entry.url);
            }
            throw;
        }
    }
    return restored;
}

}  // namespace velto::host
