/*
 * Reads a local file twice: once in full to fix its size and SHA-256, then piece by piece as the
 * receiver acknowledges. The constructor hashes and builds the start frame; after that the order
 * is start(), acknowledge(), then next() and acknowledge() in turn until next() gives the complete
 * frame. acknowledged_, pendingEnd_ and admitted_ hold the state of that exchange. A checkpoint
 * ties the transfer to one peer, root and file, and can be saved as JSON, loaded and compared when
 * the upload is resumed.
 */
#include "VeltoCore/Files/FileTransferSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

namespace {

using Case = FileTransferError::Case;

struct Hashed {
    std::uint64_t size = 0;
    Bytes digest;
};

// Measures the file once and holds the content to that size. Type, size limit and name are checked
// first, so an unusable file fails before a possibly long read. An empty file skips the loop, gets
// the digest of no input and still goes through the probe at the end.
Hashed hashWhole(int file, const std::string& name, const FileTransferDiskOperations& disk,
                 const std::atomic<bool>* cancelled) {
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > FileTransferSender::maximumBytes ||
        !FileTransferMessage::validName(name)) {
        failWith(Case::invalidManifest);
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    SHA256 hasher;
    Bytes block(FileTransferMessage::defaultChunkBytes);
    std::uint64_t offset = 0;
    auto checkCancelled = [&] {
        if (cancelled != nullptr && cancelled->load()) throw FileTransferCancelled();
    };
    while (offset < size) {
        checkCancelled();
        // Limits the last read to what is left: 10 bytes with a 4-byte block ask for 4, 4 and 2. A
        // shorter result is fine, since offset advances by the count actually read.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        auto count = disk.read(file, block.data(), want, static_cast<std::int64_t>(offset));
        if (count < 0) failWith(Case::ioFailure);
        if (count == 0) failWith(Case::integrity);  // shorter than announced
        hasher.update(ByteView(block).first(static_cast<std::size_t>(count)));
        offset += static_cast<std::uint64_t>(count);
    }
    // Longer than announced: the receiver would fail the whole transfer at its end.
    checkCancelled();
    std::uint8_t probe = 0;
    auto extra = disk.read(file, &probe, 1, static_cast<std::int64_t>(size));
    if (extra < 0) failWith(Case::ioFailure);
    if (extra > 0) failWith(Case::integrity);
    return {size, hasher.finalized()};
}

}  // namespace

FileTransferSender::FileTransferSender(FileDescriptor descriptor, std::string name, const UUID& transferID,
                                       FileTransferDiskOperations disk,
                                       std::shared_ptr<const std::atomic<bool>> cancelled)
    : file_(std::move(descriptor)),
      transferID_(transferID),
      startMessage_(FileTransferMessage::Complete{transferID}),
      disk_(std::move(disk)) {
    // Hashing comes before the name is moved into the start frame. Until then startMessage_ holds
    // a Complete frame as a placeholder, which no caller sees because a failed hash throws out of
    // the constructor.
    auto hashed = hashWhole(file_.get(), name, disk_, cancelled.get());
    size_ = hashed.size;
    startMessage_ = FileTransferMessage::Start{transferID, std::move(name), size_, std::nullopt,
                                               std::move(hashed.digest)};
}

std::unique_ptr<FileTransferSender> FileTransferSender::authorizedFile(const std::filesystem::path& file,
                                                                       const UUID& transferID,
                                                                       bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; hashWhole() then refuses
    // anything that isn't a regular file.
    FileDescriptor descriptor(
        ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor) failWith(Case::ioFailure);
    return std::make_unique<FileTransferSender>(std::move(descriptor), file.filename().string(), transferID,
                                                FileTransferDiskOperations());
}

std::unique_ptr<FileTransferSender> FileTransferSender::authorizedDescriptor(int descriptor, std::string name,
                                                                             const UUID& transferID,
                                                                             bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    // The duplicate shares its file position with the caller's descriptor. next() reads with pread
    // at explicit offsets, so sending doesn't move that position.
    FileDescriptor duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) failWith(Case::ioFailure);
    return std::make_unique<FileTransferSender>(std::move(duplicate), std::move(name), transferID,
                                                FileTransferDiskOperations());
}

std::unique_ptr<FileTransferSender> FileTransferSender::authorizedFile(
    const std::filesystem::path& file, const FileTransferSourceCheckpoint& checkpoint,
    std::string_view peerID, const UUID& destinationRootID, bool authorized) {
    // Peer and root are compared first because building the sender hashes the whole file.
    if (checkpoint.peerID != peerID || checkpoint.destinationRootID != destinationRootID)
        failWith(Case::wrongPeer);
    auto sender = authorizedFile(file, checkpoint.transferID, authorized);
    // The comparison covers device, inode and modification time as well as the hash, so an
    // identical copy put in the file's place is refused too.
    if (sender->checkpoint(peerID, destinationRootID) != checkpoint) failWith(Case::integrity);
    return sender;
}

FileTransferMessage FileTransferSender::start(bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    // Clearing admitted_ blocks next() until a new ack arrives. acknowledged_ keeps its old value
    // until that ack replaces it.
    pendingEnd_.reset();
    admitted_ = false;
    return startMessage_;
}

void FileTransferSender::acknowledge(const FileTransferMessage& message, bool authorized) {
    if (!authorized) failWith(Case::unauthorized);
    const auto* ack = message.get<FileTransferMessage::Ack>();
    // With size 10, a first ack of 4 resumes there. If the next chunk covers 4 to 8, the following
    // ack must be exactly 8. Repeating that 8 fails, because pendingEnd_ is empty by then and an
    // empty optional equals no offset.
    if (ack == nullptr || ack->transferID != transferID_ || ack->offset > size_ ||
        (admitted_ && pendingEnd_ != ack->offset)) {
        failWith(Case::invalidOffset);
    }
    acknowledged_ = ack->offset;
    pendingEnd_.reset();
    admitted_ = true;
}

FileTransferMessage FileTransferSender::next(bool authorized, std::int64_t maximumChunkBytes) {
    if (!authorized) failWith(Case::unauthorized);
    // One chunk may be in flight, so a second call before its ack is refused.
    if (!admitted_ || pendingEnd_) failWith(Case::backpressure);
    if (maximumChunkBytes <= 0) failWith(Case::invalidManifest);
    // Reached at once for an empty file after its first ack of 0. No state changes here, so the
    // complete frame can be asked for again.
    if (acknowledged_ == size_) return FileTransferMessage::Complete{transferID_};
    auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(maximumChunkBytes), size_ - acknowledged_,
                                 FileTransferMessage::defaultChunkBytes}));
    Bytes data(count);
    auto read = ::pread(file_.get(), data.data(), count, static_cast<off_t>(acknowledged_));
    // The count was cut to the size hashed earlier, so a short read means the file no longer
    // supplies those bytes. pendingEnd_ is set only after a full read, which leaves a failed call
    // repeatable from the same offset.
    if (read != static_cast<ssize_t>(count)) failWith(Case::ioFailure);
    pendingEnd_ = acknowledged_ + count;
    return FileTransferMessage::Chunk{transferID_, acknowledged_, std::move(data)};
}

FileTransferSourceCheckpoint FileTransferSender::checkpoint(std::string_view peerID,
                                                            const UUID& destinationRootID) const {
    if (peerID.empty() || peerID.size() > maxPeerBytes) failWith(Case::invalidManifest);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) failWith(Case::ioFailure);
    // The pointer can't be null, since a finished constructor has put a Start frame here. Name,
    // size and hash come from that frame, while the file's identity and modification time are read
    // anew.
    const auto& start = *startMessage_.get<FileTransferMessage::Start>();
    FileTransferSourceCheckpoint c;
    c.peerID = std::string(peerID);
    c.destinationRootID = destinationRootID;
    c.transferID = transferID_;
    c.name = start.name;
    c.totalBytes = start.totalBytes;
    c.sha256 = start.sha256;
    c.device = static_cast<std::uint64_t>(info.st_dev);
    c.inode = static_cast<std::uint64_t>(info.st_ino);
    c.modificationSeconds = info.st_mtim.tv_sec;
    c.modificationNanoseconds = info.st_mtim.tv_nsec;
    return c;
}

void FileTransferSourceCheckpoint::persist(const std::filesystem::path& to) const {
    OrderedJSON o;
    o["peerID"] = peerID;
    o["destinationRootID"] = destinationRootID.uuidString();
    o["transferID"] = transferID.uuidString();
    o["name"] = name;
    o["totalBytes"] = totalBytes;
    o["sha256"] = base64Encode(sha256);
    o["device"] = device;
    o["inode"] = inode;
    o["modificationSeconds"] = modificationSeconds;
    o["modificationNanoseconds"] = modificationNanoseconds;
    Bytes json;
    try {
        // nlohmann's serialiser throws by default on text that isn't valid UTF-8, which a file
        // name may contain.
        json = writeJSONBytes(o);
    } catch (const nlohmann::json::exception&) {
        failWith(Case::invalidManifest);
    }
    // A bare name such as "state.json" has an empty parent path, which can't be opened for the
    // directory sync below.
    auto folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    auto temporary = to;
    // The temporary file sits beside the target because rename replaces atomically only within one
    // file system.
    temporary += ".tmp-" + UUID::random().uuidString();
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) failWith(Case::ioFailure);
    // Data is synchronised before the rename, so the final name can't come to refer to content
    // still unwritten after a crash. A partial write counts as failure, and the previous
    // checkpoint stays in place.
    bool written = ::write(file.get(), json.data(), json.size()) == static_cast<ssize_t>(json.size()) &&
                   ::fsync(file.get()) == 0;
    file.reset();
    if (!written || ::rename(temporary.c_str(), to.c_str()) != 0) {
        ::unlink(temporary.c_str());
        failWith(Case::ioFailure);
    }
    // Synchronising the folder makes the rename itself durable. A failure here isn't reported, as
    // the new file is already in place.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) ::fsync(directory.get());
}

FileTransferSourceCheckpoint FileTransferSourceCheckpoint::load(const std::filesystem::path& from) {
    FileDescriptor file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW makes a final link fail with ELOOP, which counts as a bad checkpoint rather than
    // a disk error.
    if (!file) failWith(errno == ELOOP ? Case::invalidManifest : Case::ioFailure);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) failWith(Case::ioFailure);
    if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > maxFileBytes) {
        failWith(Case::invalidManifest);
    }
    // The file may grow after fstat, so one spare byte lets the read itself reveal an oversized
    // one.
    Bytes buffer(maxFileBytes + 1);
    auto count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) failWith(Case::ioFailure);
    if (static_cast<std::size_t>(count) > maxFileBytes) failWith(Case::invalidManifest);
    JSON document = parseJSON(ByteView(buffer).first(static_cast<std::size_t>(count)));
    // The keys must match those persist() writes. Nothing is compared with the actual file here;
    // that happens when authorizedFile() resumes the upload.
    JSONObjectReader r(document);
    FileTransferSourceCheckpoint c;
    c.peerID = r.string("peerID");
    c.destinationRootID = r.uuid("destinationRootID");
    c.transferID = r.uuid("transferID");
    c.name = r.string("name");
    c.totalBytes = r.uint64("totalBytes");
    c.sha256 = r.bytes("sha256");
    c.device = r.uint64("device");
    c.inode = r.uint64("inode");
    c.modificationSeconds = r.int64("modificationSeconds");
    c.modificationNanoseconds = r.int64("modificationNanoseconds");
    return c;
}

}  // namespace velto
