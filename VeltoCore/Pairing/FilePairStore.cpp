/*
 * Keeps paired devices in a JSON file without caching: each operation takes the lock, reads the
 * whole list, and changes rewrite all of it. Reading comes before writing, so a damaged file
 * raises an error before anything could overwrite it. A save encodes the list, writes it to a
 * temporary file in the same folder and renames that over the old one, so a reader finds either
 * the old list or the new one. The lock covers only users of the same store object.
 */
#include "VeltoCore/Pairing/FilePairStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "VeltoCore/Support/Log.h"

namespace velto {

namespace {

std::string systemError(int error) { return std::strerror(error); }

std::string describeStoredPath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty()) text += '.';
        text += key;
    }
    return text.empty() ? "the top level" : text;
}

// Owns a descriptor and closes it on every way out, exceptions included. A negative value from a
// failed open is held but never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now so that a failing close can be reported.
    int close() {
        int result = ::close(fd_);
        // Cleared even when close fails, so the destructor cannot close a number that may since
        // have been reused for another file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Makes a folder's entries (a new file or folder in it) last across a crash. A failure only
// weakens that, so it is logged rather than failing the save.
void flushFolder(const std::filesystem::path& folder) {
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        Log(logsubsystem::core, "pairing")
            .error("Could not flush the folder " + folder.string() + ": " + systemError(errno) + ".");
    }
}

// Creates every missing folder of `folder` with mode 0700; existing folders are left as they are.
void createFolders(const std::filesystem::path& folder, const std::filesystem::path& file) {
    // Walks down from the first component, so each parent exists before its child is made.
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            // The new entry lives in the parent, so that is the folder to flush. For "a/b",
            // creating "a" flushes "." and creating "b" flushes "a".
            flushFolder(partial.has_relative_path() && partial.has_parent_path() ? partial.parent_path()
                                                                                 : ".");
            continue;
        }
        if (errno == EEXIST) continue;
        throw PairStoreError(PairStoreError::Case::unwritable, file,
                             "Could not create the folder " + partial.string() + " for the paired devices: " +
                                 systemError(errno) + ".");
    }
    // mkdir also reports EEXIST for a plain file, so the finished path is checked to be a folder
    // here.
    struct stat info {};
    int error = ::stat(folder.c_str(), &info) != 0 ? errno : (S_ISDIR(info.st_mode) ? 0 : ENOTDIR);
    if (error != 0) {
        throw PairStoreError(PairStoreError::Case::unwritable, file,
                             "Could not create the folder " + folder.string() + " for the paired devices: " +
                                 systemError(error) + ".");
    }
}

bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from where it stopped; a
        // signal interruption just retries.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

std::filesystem::path FilePairStore::defaultLocation() {
    std::filesystem::path base;
    const char* data = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls through to HOME.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/") / ".local" / "share";
    }
    return base / "VeltoHost" / "paired-devices.json";
}

std::vector<PairedDevice> FilePairStore::decodeFile(ByteView data) {
    JSON document = parseJSON(data, &PairedDevice::memberNames());
    if (!document.is_array()) json::typeMismatch({}, "Array", document);
    std::vector<PairedDevice> devices;
    devices.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        // The index goes into the coding path, so a decoding error tells which record is bad.
        devices.push_back(PairedDevice::fromJSON(document[i], json::indexPath({}, i)));
    }
    return devices;
}

Bytes FilePairStore::encodeFile(const std::vector<PairedDevice>& devices) {
    JSON list = JSON::array();
    for (const auto& device : devices) list.push_back(device.toJSON());
    return writeJSONBytes(list, JSONStyle::sortedKeysEscapedSlash);
}

std::vector<PairedDevice> FilePairStore::read() const {
    FileDescriptor file(::open(url_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // A missing file means no devices yet, which lets the first save start from an empty list.
        if (errno == ENOENT) return {};
        throw PairStoreError(PairStoreError::Case::unreadable, url_,
                             "Could not read the paired devices at " + url_.string() + ": " + systemError(errno) + ".");
    }
    Bytes content;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw PairStoreError(PairStoreError::Case::unreadable, url_,
                                 "Could not read the paired devices at " + url_.string() + ": " + systemError(errno) +
                                     ".");
        }
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
    }
    try {
        return decodeFile(content);
    } catch (const DecodingError& e) {
        // The caller gets one error type with the file's path and the place of the damage in its
        // text.
        throw PairStoreError(PairStoreError::Case::corrupt, url_,
                             "The paired-devices file " + url_.string() + " is damaged (" + e.description() +
                                 " At " + describeStoredPath(e.codingPath()) + ".) It was left unchanged.");
    }
}

void FilePairStore::write(const std::vector<PairedDevice>& devices) const {
    // A bare file name has an empty parent path, which means the current folder.
    const auto folder = url_.parent_path().empty() ? std::filesystem::path(".") : url_.parent_path();
    createFolders(folder, url_);

    Bytes content;
    try {
        // Encoding finishes before any temporary file exists, so a failure here leaves nothing to
        // clean up.
        content = encodeFile(devices);
    } catch (const EncodingError& e) {
        throw PairStoreError(PairStoreError::Case::unwritable, url_,
                             "Could not encode the paired devices: " + e.description());
    }

    auto failure = [&](const std::string& step, int error) {
        return PairStoreError(PairStoreError::Case::unwritable, url_,
                              "Could not save the paired devices at " + url_.string() + " (" + step +
                                  "): " + systemError(error) + ".");
    };

    removeStaleTemporaries(folder);
    // The file sits in the target's folder because rename cannot cross file systems. mkostemp
    // replaces the six X's in this string, which then holds the real name for the rename and the
    // unlink.
    std::string temporary = (folder / temporaryPrefix()).string() + "XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) throw failure("create a temporary file", errno);
    try {
        // Sets the exact mode whatever the umask, before any content is written.
        if (::fchmod(file.get(), 0600) != 0) throw failure("set its mode", errno);
        if (!writeAll(file.get(), content)) throw failure("write", errno != 0 ? errno : EIO);
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // final name on an empty or partial file. Any failure up to the rename leaves the old list
        // in place.
        if (::fsync(file.get()) != 0) throw failure("flush", errno);
        if (file.close() != 0) throw failure("close", errno);
        if (::rename(temporary.c_str(), url_.c_str()) != 0) throw failure("replace the file", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself is a change to the folder, so it needs its own flush to last.
    flushFolder(folder);
}

std::string FilePairStore::temporaryPrefix() const {
    return "." + url_.filename().string() + ".";
}

void FilePairStore::removeStaleTemporaries(const std::filesystem::path& folder) const {
    // A save cut short (a crash, a full disk, a killed process) leaves its temporary file
    // behind. One that has not changed for a while belongs to no save still running.
    const auto prefix = temporaryPrefix();
    const auto cutoff = std::filesystem::file_time_type::clock::now() - staleTemporaryAge;
    std::error_code error;
    // If the folder cannot be opened, the loop has no entries and the save goes on without a
    // cleanup.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        // The name must be the prefix plus exactly six characters. For "paired-devices.json" the
        // prefix has 21 characters, so only names of 27 qualify and the list itself never does.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        std::error_code entryError;
        // A failed time query returns the earliest possible time, which would look stale, so
        // entryError is tested last and keeps such a file.
        if (!entry.is_regular_file(entryError) || entry.last_write_time(entryError) > cutoff || entryError)
            continue;
        if (::unlink(entry.path().c_str()) != 0) {
            Log(logsubsystem::core, "pairing")
                .error("Could not remove the leftover " + entry.path().string() + ": " + systemError(errno) +
                       ".");
        }
    }
}

std::optional<PairedDevice> FilePairStore::device(const DeviceID& id) {
    std::lock_guard guard(lock_);
    for (auto& device : read()) {
        if (device.deviceID == id) return std::move(device);
    }
    return std::nullopt;
}

void FilePairStore::upsert(const PairedDevice& device) {
    // Held from the read to the write; otherwise two concurrent changes could start from the same
    // list and the later save would lose the earlier one.
    std::lock_guard guard(lock_);
    auto devices = read();
    // The old record with this ID is dropped and the new one goes to the end, so an ID is not
    // stored twice.
    std::erase_if(devices, [&](const PairedDevice& d) { return d.deviceID == device.deviceID; });
    devices.push_back(device);
    write(devices);
}

void FilePairStore::remove(const DeviceID& id) {
    std::lock_guard guard(lock_);
    auto devices = read();
    // An unknown ID ends here without a save, so the file is neither rewritten nor created.
    if (std::erase_if(devices, [&](const PairedDevice& d) { return d.deviceID == id; }) == 0) return;
    write(devices);
}

std::vector<PairedDevice> FilePairStore::all() {
    std::lock_guard guard(lock_);
    auto devices = read();
    sortByPairingDate(devices);
    return devices;
}

std::optional<std::string> FilePairStore::whyNotWritable() {
    std::lock_guard guard(lock_);
    // An unreadable or damaged list also blocks saving, since every change reads it first.
    try {
        read();
    } catch (const PairStoreError& error) {
        return error.what();
    }
    // A save makes the missing folders and then a new file beside the list.
    auto folder = url_.parent_path().empty() ? std::filesystem::path(".") : url_.parent_path();
    std::error_code ignored;
    // Climbs to the nearest existing folder, where the first missing one would be made. If
    // "/data/x/y" is wanted and only "/data" exists, "/data" is tested.
    while (!std::filesystem::exists(folder, ignored) && folder.has_parent_path() && folder.parent_path() != folder) {
        folder = folder.parent_path();
    }
    // Creating an entry in a folder takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "Could not save the paired devices at " + url_.string() + ": the folder " + folder.string() +
               " cannot be written (" + systemError(errno) + ").";
    }
    return std::nullopt;
}

}  // namespace velto
