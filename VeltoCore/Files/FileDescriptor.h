#pragma once

#include <dirent.h>

#include <utility>

namespace velto {

// One owned POSIX file descriptor, closed when dropped; -1 holds nothing.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

    // A new descriptor of the same open file (close-on-exec); invalid when that fails.
    FileDescriptor duplicate() const;

  private:
    int fd_ = -1;
};

// A directory stream read from a descriptor it takes over; both closed when dropped. Holds
// nothing when the stream could not be made.
class DirectoryStream {
  public:
    explicit DirectoryStream(FileDescriptor folder);
    ~DirectoryStream();
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

  private:
    DIR* dir_ = nullptr;
};

}  // namespace velto
