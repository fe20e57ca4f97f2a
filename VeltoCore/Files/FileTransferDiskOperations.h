#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "VeltoCore/Support/Bytes.h"

namespace velto {

// The file operations of receivers and senders, replaceable so that tests can make a disk
// fail. A default-made value calls the system.
struct FileTransferDiskOperations {
    // One write(2) of all bytes at the current position (no retry of a short write); the count
    // written or negative.
    std::function<std::int64_t(int descriptor, ByteView bytes)> write;
    // fsync; 0 on success.
    std::function<int(int descriptor)> sync;
    // ftruncate; 0 on success.
    std::function<int(int descriptor, std::uint64_t length)> truncate;
    // pread; the count read or negative.
    std::function<std::int64_t(int descriptor, std::uint8_t* buffer, std::size_t count, std::int64_t offset)>
        read;
    // Bytes free for this user on the descriptor's volume, or none when unknown.
    std::function<std::optional<std::uint64_t>(int descriptor)> capacity;
    // A hard link from one name to another inside one folder, never following a link; 0 on
    // success, else -1 with errno set (EEXIST for a taken name).
    std::function<int(int directory, const char* from, const char* to)> link;

    FileTransferDiskOperations();
};

}  // namespace velto
