/*
 * Writes the full content to a hidden, uniquely named file in the target's own folder and then
 * renames it into place. Failures up to and including the rename throw; those after it are
 * ignored, as the new file is already in place.
 */
#include "VeltoCore/Files/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}


}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // For a/list.json the name is a/.list.json. followed by a UUID and .tmp. Staying in the same
    // folder keeps the rename within one file system, which rename requires.
    auto temporary = folder / ("." + path.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) fail("create " + temporary.string(), errno);
    auto removeTemporary = [&] { ::unlink(temporary.c_str()); };
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since unlink may overwrite errno.
            int error = errno;
            removeTemporary();
            fail("write " + temporary.string(), error);
        }
        written += static_cast<std::size_t>(n);
    }
    // release() gives up ownership before close, so the destructor does not close the same number
    // again. If fsync fails, close is skipped and the descriptor stays owned.
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
        int error = errno;
        removeTemporary();
        fail("flush " + temporary.string(), error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        removeTemporary();
        fail("replace " + path.string(), error);
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace velto
