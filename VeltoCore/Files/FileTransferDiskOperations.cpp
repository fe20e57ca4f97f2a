/*
 * Fills each operation with a thin wrapper around its system call, so a default-made value works
 * on the real disk. Callers judge the results; nothing is retried or thrown here.
 */
#include "VeltoCore/Files/FileTransferDiskOperations.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

namespace velto {

FileTransferDiskOperations::FileTransferDiskOperations()
    : write([](int descriptor, ByteView bytes) -> std::int64_t {
          return ::write(descriptor, bytes.data(), bytes.size());
      }),
      sync([](int descriptor) { return ::fsync(descriptor); }),
      truncate([](int descriptor, std::uint64_t length) {
          // A length beyond off_t would change value in the cast below, so it is refused first.
          if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return -1;
          return ::ftruncate(descriptor, static_cast<off_t>(length));
      }),
      read([](int descriptor, std::uint8_t* buffer, std::size_t count, std::int64_t offset) -> std::int64_t {
          return ::pread(descriptor, buffer, count, offset);
      }),
      capacity([](int descriptor) -> std::optional<std::uint64_t> {
          struct statvfs info {};
          if (::fstatvfs(descriptor, &info) != 0) return std::nullopt;
          // Blocks free to an unprivileged user, as the user's own files would see them.
          std::uint64_t blocks = info.f_bavail, size = info.f_frsize;
          // Dividing first detects a product over 64 bits, which is then reported as the largest
          // value instead of wrapping to a small one.
          if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
              return std::numeric_limits<std::uint64_t>::max();
          }
          return blocks * size;
      }),
      link([](int directory, const char* from, const char* to) {
          // Flags of 0 make linkat link a symbolic link itself, not its target.
          return ::linkat(directory, from, directory, to, 0);
      }) {}

}  // namespace velto
