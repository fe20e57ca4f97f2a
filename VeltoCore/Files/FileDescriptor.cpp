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

}  // namespace velto
