/*
 * Receives one file at a time into an inbox folder, keeping its bytes in a part file and its
 * description in a manifest so that a broken transfer can resume. A start frame locks the inbox,
 * sweeps it, checks space, records or compares the manifest and opens the part, answering with the
 * offset to continue from. Chunks must follow that offset and are synced before being
 * acknowledged. Complete checks length and hash, publishes the part under a free name and removes
 * the working files. The active transfer's members are set together by openPart and cleared
 * together by closeActive.
 */
#include "VeltoCore/Files/FileTransferReceiver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "VeltoCore/Files/FileNameText.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Files/FileTransferRetention.h"
#include "VeltoCore/Files/InboxNames.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

namespace {

using Case = FileTransferError::Case;

// Holds the inbox's exclusive lock for the length of one start.
class InboxLock {
  public:
    // Does not wait: a lock held elsewhere is a conflict at once. The descriptor is borrowed and
    // must stay open for as long as this object lives.
    explicit InboxLock(int directory) : directory_(directory) {
        if (::flock(directory_, LOCK_EX | LOCK_NB) != 0) {
            failWith(errno == EWOULDBLOCK ? Case::conflict : Case::ioFailure);
        }
    }
    ~InboxLock() { ::flock(directory_, LOCK_UN); }
    InboxLock(const InboxLock&) = delete;
    InboxLock& operator=(const InboxLock&) = delete;

  private:
    int directory_;
};

Bytes encodeManifest(const FileTransferReceiver::Manifest& m) {
    OrderedJSON o;
    o["peer"] = m.peer;
    o["id"] = m.id.uuidString();
    o["name"] = m.name;
    o["size"] = m.size;
    o["hash"] = base64Encode(m.hash);
    return writeJSONBytes(o);
}

// A torn or altered manifest gives no value instead of an exception; recordManifest then treats it
// like one that does not match.
std::optional<FileTransferReceiver::Manifest> decodeManifest(ByteView data) {
    try {
        JSON document = parseJSON(data);
        JSONObjectReader r(document);
        FileTransferReceiver::Manifest m;
        m.peer = r.string("peer");
        m.id = r.uuid("id");
        m.name = r.string("name");
        m.size = r.uint64("size");
        m.hash = r.bytes("hash");
        return m;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Inode numbers repeat across volumes, so the device must match as well.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// O_NOFOLLOW refuses a folder path whose last component is a symbolic link. A failed open passes
// -1 on, and the other constructor throws ioFailure for it.
FileTransferReceiver::FileTransferReceiver(const std::filesystem::path& authorizedDirectory,
                                           std::uint64_t maximumBytes, FileTransferDiskOperations disk)
    : FileTransferReceiver(FileDescriptor(::open(authorizedDirectory.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                           maximumBytes, std::move(disk)) {}

FileTransferReceiver::FileTransferReceiver(FileDescriptor inbox, std::uint64_t maximumBytes,
                                           FileTransferDiskOperations disk)
    : directory_(std::move(inbox)), maximumBytes_(maximumBytes), disk_(std::move(disk)) {
    if (!directory_) failWith(Case::ioFailure);
}

FileTransferReceiver::~FileTransferReceiver() = default;

std::optional<FileTransferMessage> FileTransferReceiver::receive(const FileTransferMessage& message,
                                                                 std::string_view peerID, bool authorized) {
    // Checked for every frame, and a refused frame leaves the active transfer as it was.
    if (!authorized) failWith(Case::unauthorized);
    if (const auto* m = message.get<FileTransferMessage::Start>()) return start(*m, peerID);
    if (const auto* m = message.get<FileTransferMessage::Chunk>()) return chunk(*m, peerID);
    if (const auto* m = message.get<FileTransferMessage::Complete>()) return complete(*m, peerID);
    if (const auto* m = message.get<FileTransferMessage::Cancel>()) {
        // A cancel for a transfer that is not active is ignored, but the right identifier from
        // another peer is an error.
        if (manifest_ && manifest_->id == m->transferID) {
            if (manifest_->peer != peerID) failWith(Case::wrongPeer);
            cancelActive();
        }
        return std::nullopt;
    }
    return std::nullopt;  // an ack means nothing to the receiving side
}

std::optional<FileTransferMessage> FileTransferReceiver::start(const FileTransferMessage::Start& frame,
                                                               std::string_view peerID) {
    // The UTF-8 checks stand here because validName does not make them, and both texts go into the
    // JSON manifest.
    if (!FileTransferMessage::validName(frame.name) || frame.name.starts_with(inboxNames::reservedPrefix) ||
        frame.sha256.size() != FileTransferMessage::sha256Bytes || frame.totalBytes > maximumBytes_ ||
        peerID.empty() || peerID.size() > maxPeerBytes || !fileNameText::isValidUTF8(frame.name) ||
        !fileNameText::isValidUTF8(peerID)) {
        failWith(Case::invalidManifest);
    }
    Manifest manifest{std::string(peerID), frame.transferID, frame.name, frame.totalBytes, frame.sha256};
    if (manifest_) {
        // Repeating the start of the active transfer is harmless and returns the current offset. A
        // difference in any field, even the peer alone, is a conflict.
        if (*manifest_ == manifest) return FileTransferMessage::Ack{frame.transferID, offset_};
        failWith(Case::conflict);
    }

    // Held until this function returns or throws, so the sweep, the space check and the opening of
    // the part form one step for others using this lock.
    InboxLock lock(directory_.get());
    auto now = wallClock_ ? wallClock_() : std::chrono::system_clock::now();
    // Comes before the space check, so that space freed by the sweep counts as available.
    FileTransferRetention(directory_.get(), maximumBytes_).sweep(frame.transferID, frame.totalBytes, now);

    // Bytes already in the part need no new space. The count is capped at the total so that the
    // subtraction below cannot wrap; a link or other non-regular file counts as 0.
    std::uint64_t held = 0;
    struct stat part {};
    if (::fstatat(directory_.get(), inboxNames::partName(frame.transferID).c_str(), &part,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(part.st_mode) && part.st_size > 0) {
        held = std::min<std::uint64_t>(static_cast<std::uint64_t>(part.st_size), frame.totalBytes);
    }
    // When the free space is unknown, the transfer goes on without this check.
    if (auto free = disk_.capacity(directory_.get())) {
        // The sum cannot wrap: the size is at most the 10 GiB budget in every real receiver.
        auto needed = frame.totalBytes - held;
        // With 1000 bytes in total and 400 held, 600 are needed, and the headroom must still be
        // free beyond them. Subtracting only after the first comparison avoids wrapping.
        if (*free < needed || *free - needed < spaceHeadroomBytes) {
            return FileTransferMessage::Cancel{frame.transferID, std::string(insufficientSpaceReason)};
        }
    }
    // The manifest comes before the part, so that bytes left by an interruption have a description
    // to compare with.
    recordManifest(manifest);
    return openPart(manifest);
}

void FileTransferReceiver::recordManifest(const Manifest& manifest) {
    auto name = inboxNames::manifestName(manifest.id);
    // O_EXCL makes creation the test for a new transfer: if the name is taken, this open fails and
    // the stored manifest is compared instead.
    FileDescriptor file(
        ::openat(directory_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) {
        auto json = encodeManifest(manifest);
        // A manifest that was not fully written and synced is removed, since a later start would
        // read it as a mismatch and fail.
        if (json.size() > inboxNames::maxManifestBytes ||
            disk_.write(file.get(), json) != static_cast<std::int64_t>(json.size()) ||
            disk_.sync(file.get()) != 0) {
            ::unlinkat(directory_.get(), name.c_str(), 0);
            failWith(Case::ioFailure);
        }
        return;
    }
    // O_NONBLOCK keeps a FIFO under this name from stalling the open; the type check below then
    // refuses it.
    FileDescriptor existing(
        ::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!existing) failWith(Case::ioFailure);
    struct stat info {};
    if (::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        failWith(Case::integrity);
    // One byte more than the limit tells an oversize manifest from one that is exactly at the
    // limit.
    Bytes buffer(inboxNames::maxManifestBytes + 1);
    auto count = ::read(existing.get(), buffer.data(), buffer.size());
    if (count < 1 || static_cast<std::size_t>(count) > inboxNames::maxManifestBytes)
        failWith(Case::wrongPeer);
    auto stored = decodeManifest(ByteView(buffer).first(static_cast<std::size_t>(count)));
    // Peer, identifier, name, size and hash must all match before held bytes are continued.
    if (!stored || *stored != manifest) failWith(Case::wrongPeer);
}

FileTransferMessage FileTransferReceiver::openPart(const Manifest& manifest) {
    auto name = inboxNames::partName(manifest.id);
    // There is no O_TRUNC, so bytes from an earlier attempt survive.
    FileDescriptor file(::openat(directory_.get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) failWith(Case::ioFailure);
    // Unlike the inbox lock, this one lasts as long as the descriptor is open and so guards the
    // part for the whole transfer.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        failWith(errno == EWOULDBLOCK ? Case::conflict : Case::ioFailure);
    struct stat info {};
    // A second hard link would expose the growing file under another name, so exactly one is
    // accepted. A part larger than the announced size cannot belong to this file.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > manifest.size) {
        failWith(Case::integrity);
    }
    // The hash state is not stored on disk, so the held bytes are hashed again. Reading to the end
    // also puts the file position where chunk() writes next.
    SHA256 hasher;
    Bytes block(FileTransferMessage::defaultChunkBytes);
    std::uint64_t length = 0;
    while (true) {
        auto count = ::read(file.get(), block.data(), block.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            failWith(Case::ioFailure);
        }
        if (count == 0) break;
        hasher.update(ByteView(block).first(static_cast<std::size_t>(count)));
        length += static_cast<std::uint64_t>(count);
    }
    // The part may have grown since its status was read; the next chunk goes to the end.
    if (length > manifest.size) failWith(Case::integrity);
    // Makes the names of the manifest and the part durable before an offset is promised to the
    // sender.
    if (disk_.sync(directory_.get()) != 0) failWith(Case::ioFailure);
    // Members change only after the last step that can fail. Until then a throw closes the local
    // descriptor, which drops its lock, and leaves no active transfer.
    file_ = std::move(file);
    manifest_ = manifest;
    offset_ = length;
    hasher_ = std::move(hasher);
    return FileTransferMessage::Ack{manifest.id, length};
}

std::optional<FileTransferMessage> FileTransferReceiver::chunk(const FileTransferMessage::Chunk& frame,
                                                               std::string_view peerID) {
    if (!manifest_ || manifest_->id != frame.transferID || manifest_->peer != peerID)
        failWith(Case::wrongPeer);
    // The offset never exceeds the size, so the subtraction cannot wrap: at offset 90 of 100, a
    // chunk of 11 bytes is refused. A repeated or skipped chunk fails the first test.
    if (frame.offset != offset_ || frame.data.empty() ||
        frame.data.size() > FileTransferMessage::defaultChunkBytes ||
        manifest_->size - offset_ < frame.data.size()) {
        failWith(Case::invalidOffset);
    }
    // Synced before the acknowledgement, so the sender is never told of bytes that are still only
    // in memory.
    auto written = disk_.write(file_.get(), frame.data);
    if (written != static_cast<std::int64_t>(frame.data.size()) || disk_.sync(file_.get()) != 0) {
        // Back to what was acknowledged; the files stay for a resumption.
        disk_.truncate(file_.get(), offset_);
        disk_.sync(file_.get());
        // Later chunks now fail with wrongPeer until a new start reopens the part and learns its
        // real length.
        closeActive();
        failWith(Case::ioFailure);
    }
    // Hash and offset advance only after the disk has succeeded, so both describe the same synced
    // bytes.
    hasher_.update(frame.data);
    offset_ += frame.data.size();
    return FileTransferMessage::Ack{frame.transferID, offset_};
}

std::optional<FileTransferMessage> FileTransferReceiver::complete(const FileTransferMessage::Complete& frame,
                                                                  std::string_view peerID) {
    // Cleared first, so that a failed completion does not leave the name of an earlier file
    // behind.
    publishedName_.reset();
    if (!manifest_ || manifest_->id != frame.transferID || manifest_->peer != peerID)
        failWith(Case::wrongPeer);
    // Length and hash are settled before the file gets a public name; a failure here throws with
    // the transfer still active.
    if (offset_ != manifest_->size) failWith(Case::integrity);
    if (hasher_.finalized() != manifest_->hash) failWith(Case::integrity);

    auto partName = inboxNames::partName(manifest_->id);
    struct stat open {
    }, named{};
    // Publishing works by name, while the hash covers what went through the descriptor. Both must
    // therefore be the same file, or a replaced part would be published.
    if (::fstat(file_.get(), &open) != 0 ||
        ::fstatat(directory_.get(), partName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(open, named) || !S_ISREG(named.st_mode)) {
        failWith(Case::integrity);
    }

    auto published = publish();
    if (!published) {
        // Copied because cancelActive() clears the manifest it comes from.
        auto id = manifest_->id;
        cancelActive();
        return FileTransferMessage::Cancel{id, std::string(conflictReason)};
    }
    const auto& [name, how] = *published;
    struct stat result {};
    // The part's name could have changed hands between the check above and the publishing, so the
    // published name is compared with the open file again.
    if (::fstatat(directory_.get(), name.c_str(), &result, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(open, result) || !S_ISREG(result.st_mode)) {
        withdraw(name, how);
        failWith(Case::integrity);
    }
    // The new name must be durable before the part's name is removed, or a crash could lose both.
    if (disk_.sync(directory_.get()) != 0) {
        withdraw(name, how);
        disk_.sync(directory_.get());
        failWith(Case::ioFailure);
    }
    ::unlinkat(directory_.get(), partName.c_str(), 0);
    ::unlinkat(directory_.get(), inboxNames::manifestName(manifest_->id).c_str(), 0);
    // The result does not matter here: the published name is already durable, and only the removal
    // of working files is at stake. After a rename the part's name is already gone.
    disk_.sync(directory_.get());
    auto id = manifest_->id;
    closeActive();
    publishedName_ = name;
    return FileTransferMessage::Complete{id};
}

// Tries the plain name first and then numbered ones, as in "a.txt", "a 2.txt", "a 3.txt". Linking
// and renaming both fail on a taken name, so no existing file is replaced, even if it appears in
// between. No value means that every number was taken.
std::optional<std::pair<std::string, FileTransferReceiver::Publishing>> FileTransferReceiver::publish() {
    auto partName = inboxNames::partName(manifest_->id);
    auto how = Publishing::linked;
    for (int number = 1; number <= lastNumberedName; ++number) {
        auto name = number == 1 ? manifest_->name : numberedName(manifest_->name, number);
        if (how == Publishing::linked) {
            if (disk_.link(directory_.get(), partName.c_str(), name.c_str()) == 0)
                return std::pair{name, how};
            // File systems without hard links (vfat, exFAT, many network mounts) still get an
            // exclusive rename that never replaces a name.
            if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) {
                // Falls through to the rename with the same number, so this name is not skipped.
                // Later numbers go straight to renaming.
                how = Publishing::renamed;
            } else if (errno == EEXIST) {
                continue;
            } else {
                failWith(Case::conflict);
            }
        }
        if (::renameat2(directory_.get(), partName.c_str(), directory_.get(), name.c_str(),
                        RENAME_NOREPLACE) == 0) {
            return std::pair{name, how};
        }
        // Only a taken name leads on to the next number.
        if (errno != EEXIST) failWith(Case::conflict);
    }
    return std::nullopt;
}

void FileTransferReceiver::withdraw(const std::string& published, Publishing how) {
    // After a link the part still has its own name, so removing the published one loses nothing.
    if (how == Publishing::linked) {
        ::unlinkat(directory_.get(), published.c_str(), 0);
    } else {
        // The only name of the received bytes: move it back rather than lose them.
        ::renameat2(directory_.get(), published.c_str(), directory_.get(),
                    inboxNames::partName(manifest_->id).c_str(), RENAME_NOREPLACE);
    }
}

// Removes both working files while the part's lock is still held, and before closeActive() clears
// the identifier their names are built from.
void FileTransferReceiver::cancelActive() {
    if (!manifest_) return;
    ::unlinkat(directory_.get(), inboxNames::partName(manifest_->id).c_str(), 0);
    ::unlinkat(directory_.get(), inboxNames::manifestName(manifest_->id).c_str(), 0);
    closeActive();
}

void FileTransferReceiver::closeActive() {
    // Closing the descriptor also drops the part's lock. The files on disk stay, so a later start
    // can resume them.
    file_.reset();
    manifest_.reset();
    offset_ = 0;
    hasher_ = SHA256();
}

// Puts the number before the extension: "photo.jpg" with 2 becomes "photo 2.jpg", and ".profile"
// becomes ".profile 2". The stem is shortened by whole characters when the result would pass 255
// bytes.
std::string FileTransferReceiver::numberedName(std::string_view name, int number) {
    std::string suffix = " " + std::to_string(number);
    auto boundaries = fileNameText::characterBoundaries(name);
    std::string_view stem = name, extension;
    // The last character that is a lone full stop, unless it is the first character.
    for (std::size_t i = boundaries.size() - 1; i-- > 1;) {
        auto start = boundaries[i];
        if (boundaries[i + 1] - start == 1 && name[start] == '.') {
            // The extension is split off only if at least one byte remains for the stem: with " 2"
            // it may have up to 252 bytes. A longer one stays in the stem and is cut with it.
            if (name.size() - start + suffix.size() <= FileTransferMessage::maxNameBytes - 1) {
                stem = name.substr(0, start);
                extension = name.substr(start);
            }
            // Only the last lone full stop is considered, even when its extension was too long to
            // split off.
            break;
        }
    }
    // A full stop never joins the character before it, so the name's boundaries serve the stem.
    std::size_t keep = 0;
    // For a 255-byte name ending in ".txt" and the suffix " 2", the stem may keep at most 255 - 2
    // - 4 = 249 bytes, or fewer if a character would be split there.
    for (auto at : boundaries) {
        if (at > stem.size() || at + suffix.size() + extension.size() > FileTransferMessage::maxNameBytes)
            break;
        keep = at;
    }
    return std::string(stem.substr(0, keep)) + suffix + std::string(extension);
}

}  // namespace velto
