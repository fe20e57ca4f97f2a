#pragma once

#include <stdexcept>
#include <string_view>

namespace velto {

// The one error type of the file feature (browsing, transfers, the inbox, shared folders) and
// of clipboard synchronisation. Frame coding errors are DecodingError/EncodingError instead.
class FileTransferError : public std::runtime_error {
  public:
    enum class Case {
        unauthorized,     // files not allowed now, or a request that does not belong to its state
        invalidManifest,  // a frame, message, file or record breaks a rule of its format
        conflict,         // another transfer or process holds what is needed
        invalidOffset,    // bytes or acknowledgements out of order
        integrity,        // content or file identity does not check out
        ioFailure,        // a file system call failed
        wrongPeer,        // belongs to another transfer or device
        backpressure,     // the caller must wait for the other side first
    };

    explicit FileTransferError(Case errorCase);

    Case errorCase() const { return case_; }

    friend bool operator==(const FileTransferError& a, const FileTransferError& b) {
        return a.case_ == b.case_;
    }

  private:
    Case case_;
};

// The case's name ("unauthorized", "ioFailure", ...).
std::string_view toString(FileTransferError::Case errorCase);

// Throws FileTransferError(errorCase).
[[noreturn]] void failWith(FileTransferError::Case errorCase);

// Work that was stopped on purpose (a download's hash cancelled, or its worker gone). Never a
// FileTransferError: the session answers it with nothing.
class FileTransferCancelled : public std::runtime_error {
  public:
    FileTransferCancelled() : std::runtime_error("cancelled") {}
};

}  // namespace velto
