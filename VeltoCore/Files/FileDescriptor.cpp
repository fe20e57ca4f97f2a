/*
 * Supplies the system calls behind descriptor ownership: closing, duplicating and handing a folder
 * over to a directory stream.
 */
#include "VeltoCore/Files/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace velto {

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

FileDescriptor FileDescriptor::duplicate() const {
    if (fd_ < 0) return FileDescriptor();
    return FileDescriptor(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

DirectoryStream::DirectoryStream(FileDescriptor folder) {
    if (!folder) return;
    dir_ = ::fdopendir(folder.get());
    // fdopendir takes the descriptor only on success; otherwise folder still owns it.
    if (dir_ != nullptr) folder.release();
}

DirectoryStream::~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
}

}  // namespace velto
