#pragma once

#include "VeltoHost/Platform/SecretService/PasswordKeychainOperations.h"

namespace velto::host {

// The keychain calls on the user's Secret Service (libsecret over the session bus). Never
// prompts, unlocks or creates a collection: a locked item, or nothing found while the default
// collection is locked, answers KeychainError::interactionNotAllowed, and an add without a
// default collection KeychainError::noDefaultKeychain. Blocking; may be called from any thread.
class LibsecretPasswordOperations final : public PasswordKeychainOperations {
public:
    KeychainCopyResult copyMatching(const KeychainQuery& query) override;
    std::int32_t update(const KeychainQuery& query, ByteView valueData) override;
    std::int32_t add(const KeychainItem& item) override;
    std::int32_t remove(const KeychainQuery& query) override;
    std::int32_t relabel(const KeychainQuery& query, const std::string& label) override;
};

}  // namespace velto::host
