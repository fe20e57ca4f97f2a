#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTransferDiskOperations.h"
#include "VeltoCore/Files/FileTransferMessage.h"

namespace velto {

// The sending side's record of an upload, enough to tell later that the same file is resumed.
struct FileTransferSourceCheckpoint {
    static constexpr std::size_t maxFileBytes = 8192;

    std::string peerID;
    UUID destinationRootID;
    UUID transferID;
    std::string name;
    std::uint64_t totalBytes = 0;
    Bytes sha256;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;

    friend bool operator==(const FileTransferSourceCheckpoint&,
                           const FileTransferSourceCheckpoint&) = default;

    // Writes the JSON atomically (a complete new file replaces the old one); throws
    // FileTransferError::ioFailure.
    void persist(const std::filesystem::path& to) const;
    // A regular file of at most 8192 bytes, else invalidManifest; ioFailure when unreadable;
    // DecodingError for bad JSON.
    static FileTransferSourceCheckpoint load(const std::filesystem::path& from);
};

// The sending side of one transfer: hashes the whole file before anything is sent, then hands
// out one chunk at a time, each only after the previous one was acknowledged. Single owner.
class FileTransferSender {
  public:
    static constexpr std::uint64_t maximumBytes = 10737418240;
    static constexpr std::size_t maxPeerBytes = 512;

    // Takes ownership of `descriptor` (closed on failure). Hashes exactly the size the file has
    // now: a file that grows or shrinks meanwhile is refused (integrity). With `cancelled`, the
    // hash stops before any read once it is set (FileTransferCancelled).
    FileTransferSender(FileDescriptor descriptor, std::string name, const UUID& transferID,
                       FileTransferDiskOperations disk,
                       std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);
    // Opens the file at the path without following a final link.
    static std::unique_ptr<FileTransferSender> authorizedFile(const std::filesystem::path& file,
                                                              const UUID& transferID, bool authorized);
    // Works on a duplicate; the caller keeps its own descriptor.
    static std::unique_ptr<FileTransferSender> authorizedDescriptor(int descriptor, std::string name,
                                                                    const UUID& transferID, bool authorized);
    // Resumes an upload's sending side; wrongPeer for another peer or root, integrity when the
    // file changed since the checkpoint.
    static std::unique_ptr<FileTransferSender> authorizedFile(const std::filesystem::path& file,
                                                              const FileTransferSourceCheckpoint& checkpoint,
                                                              std::string_view peerID,
                                                              const UUID& destinationRootID, bool authorized);

    const UUID& transferID() const { return transferID_; }
    std::uint64_t size() const { return size_; }
    const FileTransferMessage& startMessage() const { return startMessage_; }
    std::uint64_t acknowledged() const { return acknowledged_; }

    // Begins the handshake again and gives the start frame.
    FileTransferMessage start(bool authorized);
    // Takes the receiver's ack: its first answer may name any offset up to the size, later ones
    // must end the chunk in flight; invalidOffset otherwise.
    void acknowledge(const FileTransferMessage& message, bool authorized);
    // The next chunk, or complete once everything is acknowledged.
    FileTransferMessage next(bool authorized, std::int64_t maximumChunkBytes);
    FileTransferSourceCheckpoint checkpoint(std::string_view peerID, const UUID& destinationRootID) const;

  private:
    FileDescriptor file_;
    UUID transferID_;
    std::uint64_t size_ = 0;
    FileTransferMessage startMessage_;
    FileTransferDiskOperations disk_;
    std::uint64_t acknowledged_ = 0;
    std::optional<std::uint64_t> pendingEnd_;
    bool admitted_ = false;
};

}  // namespace velto
