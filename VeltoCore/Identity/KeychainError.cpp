#include "VeltoCore/Identity/KeychainError.h"

namespace velto {

std::optional<std::string> KeychainError::message(std::int32_t status) {
    switch (status) {
        case success: return "No error.";
        case itemNotFound: return "The item could not be found in the Secret Service.";
        case duplicateItem: return "An item with these attributes already exists.";
        case decode: return "The item's data could not be read.";
        case interactionNotAllowed: return "The Secret Service collection is locked.";
        case noDefaultKeychain:
            return "The Secret Service has no default collection.";
        case notAvailable: return "No Secret Service is available.";
        case internalComponent: return "The Secret Service reported an internal error.";
        default: return std::nullopt;
    }
}

KeychainError::KeychainError(std::int32_t status)
    : std::runtime_error("Keychain error " + std::to_string(status) + ": " +
                         message(status).value_or("unknown error")),
      status_(status) {}

}  // namespace velto
