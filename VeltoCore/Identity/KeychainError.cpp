/*
 * Turns keyring statuses into text for the exception itself and for log lines. Both draw on
 * message, and each supplies its own fallback for a status it has no words for.
 */
#include "VeltoCore/Identity/KeychainError.h"

namespace velto {

std::optional<std::string> KeychainError::message(std::int32_t status) {
    switch (status) {
        case success: return "No error.";
        case itemNotFound: return "The item could not be found in the keyring.";
        case duplicateItem: return "An item with these attributes already exists.";
        case decode: return "The item's data could not be read.";
        case interactionNotAllowed: return "The keyring is locked.";
        case noDefaultKeychain: return "The keyring has no default collection to keep new items in.";
        case notAvailable: return "No keyring service (Secret Service) is running.";
        case internalComponent: return "The keyring reported an internal error.";
        default: return std::nullopt;
    }
}

std::string KeychainError::plainText(const std::exception& error) {
    // The cast goes by the dynamic type, so a KeychainError caught as std::exception is still
    // recognised.
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&error)) {
        // Status -5 gives "the keyring answered status -5" here, while what() reads "Keychain
        // error -5: unknown error".
        return message(keychain->status()).value_or("the keyring answered status " + std::to_string(keychain->status()));
    }
    return error.what();
}

KeychainError::KeychainError(std::int32_t status)
    : std::runtime_error("Keychain error " + std::to_string(status) + ": " +
                         message(status).value_or("unknown error")),
      status_(status) {}

}  // namespace velto
