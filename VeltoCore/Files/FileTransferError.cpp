/*
 * Turns error cases into their names and into exceptions. The constructor uses the case's name as
 * the what() text, and failWith is the short way to throw one.
 */
#include "VeltoCore/Files/FileTransferError.h"

#include <string>

namespace velto {

std::string_view toString(FileTransferError::Case errorCase) {
    switch (errorCase) {
        case FileTransferError::Case::unauthorized:
            return "unauthorized";
        case FileTransferError::Case::invalidManifest:
            return "invalidManifest";
        case FileTransferError::Case::conflict:
            return "conflict";
        case FileTransferError::Case::invalidOffset:
            return "invalidOffset";
        case FileTransferError::Case::integrity:
            return "integrity";
        case FileTransferError::Case::ioFailure:
            return "ioFailure";
        case FileTransferError::Case::wrongPeer:
            return "wrongPeer";
        case FileTransferError::Case::backpressure:
            return "backpressure";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a case left out of it.
    return "ioFailure";
}

FileTransferError::FileTransferError(Case errorCase)
    : std::runtime_error(std::string(toString(errorCase))), case_(errorCase) {}

void failWith(FileTransferError::Case errorCase) {
    throw FileTransferError(errorCase);
}

}  // namespace velto
