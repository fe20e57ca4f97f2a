#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTransferDiskOperations.h"
#include "VeltoCore/Files/FileTransferMessage.h"

namespace velto {

// The receiving side of one upload into a private inbox: writes and synchronises each chunk
// into ".velto-<ID>.part" before acknowledging it, keeps ".velto-<ID>.json" beside it so a
// broken upload resumes from the bytes on disk, checks size and SHA-256 at the end and
// publishes the file under its name or the first free numbered variant. Single owner, one
// caller at a time. Errors are FileTransferError.
class FileTransferReceiver {
  public:
    static constexpr std::string_view insufficientSpaceReason = "insufficient_space";
    static constexpr std::string_view conflictReason = "conflict";
    static constexpr std::uint64_t spaceHeadroomBytes = 1073741824;
    static constexpr std::size_t maxPeerBytes = 512;
    static constexpr int lastNumberedName = 1000;

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Opens the inbox at `authorizedDirectory` (a folder, not a link); ioFailure otherwise.
    FileTransferReceiver(const std::filesystem::path& authorizedDirectory, std::uint64_t maximumBytes,
                         FileTransferDiskOperations disk = {});
    // Adopts an inbox already opened as a directory.
    FileTransferReceiver(FileDescriptor inbox, std::uint64_t maximumBytes,
                         FileTransferDiskOperations disk = {});
    ~FileTransferReceiver();
    FileTransferReceiver(const FileTransferReceiver&) = delete;
    FileTransferReceiver& operator=(const FileTransferReceiver&) = delete;

    // Handles one frame of the upload and gives the frame to answer with, if any.
    std::optional<FileTransferMessage> receive(const FileTransferMessage& message, std::string_view peerID,
                                               bool authorized);
    // Abandons the active upload and deletes its files.
    void cancelActive();

    const std::optional<std::string>& publishedName() const { return publishedName_; }
    bool isActive() const { return manifest_.has_value(); }
    // The wall clock the retention sweep ages partial uploads by.
    void setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

    // "report.pdf" with 2 is "report 2.pdf"; never over 255 bytes, never splitting a character.
    static std::string numberedName(std::string_view name, int number);

    struct Manifest {
        std::string peer;
        UUID id;
        std::string name;
        std::uint64_t size = 0;
        Bytes hash;
        friend bool operator==(const Manifest&, const Manifest&) = default;
    };

  private:
    std::optional<FileTransferMessage> start(const FileTransferMessage::Start& frame,
                                             std::string_view peerID);
    std::optional<FileTransferMessage> chunk(const FileTransferMessage::Chunk& frame,
                                             std::string_view peerID);
    std::optional<FileTransferMessage> complete(const FileTransferMessage::Complete& frame,
                                                std::string_view peerID);
    void recordManifest(const Manifest& manifest);
    FileTransferMessage openPart(const Manifest& manifest);
    enum class Publishing { linked, renamed };
    std::optional<std::pair<std::string, Publishing>> publish();
    void withdraw(const std::string& published, Publishing how);
    void closeActive();

    FileDescriptor directory_;
    std::uint64_t maximumBytes_;
    FileTransferDiskOperations disk_;
    std::optional<Manifest> manifest_;
    FileDescriptor file_;
    std::uint64_t offset_ = 0;
    SHA256 hasher_;
    std::optional<std::string> publishedName_;
    WallClock wallClock_;
};

}  // namespace velto
