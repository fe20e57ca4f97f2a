#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VeltoHost/Platform/SecretService/PasswordKeychainOperations.h"

namespace velto::host {

// Several secrets of one service, one per account, in the current (data-protection) keychain;
// a secret still in the older file-based keychain moves over the next time it is saved.
// Fails with KeychainError.
class SecretServicePasswordStore {
public:
    explicit SecretServicePasswordStore(std::string service);
    SecretServicePasswordStore(std::string service, std::shared_ptr<PasswordKeychainOperations> operations);

    const std::string& service() const { return service_; }

    std::optional<Bytes> load(const std::string& account) const;
    void save(ByteView bytes, const std::string& account) const;
    // Removing what does not exist is no failure; `remove` stands for delete(account:).
    void remove(const std::string& account) const;
    void deleteAll() const;

private:
    KeychainQuery currentQuery(const std::string& account) const;
    KeychainQuery legacyQuery(const std::string& account) const;
    std::optional<Bytes> read(KeychainQuery query) const;
    void removeBoth(const KeychainQuery& current, const KeychainQuery& legacy) const;

    std::string service_;
    std::shared_ptr<PasswordKeychainOperations> operations_;
};

}  // namespace velto::host
