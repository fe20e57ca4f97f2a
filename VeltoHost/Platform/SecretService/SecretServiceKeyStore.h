#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "VeltoCore/Identity/KeyStore.h"
#include "VeltoHost/Platform/SecretService/PasswordKeychainOperations.h"

namespace velto::host {

// One secret in the user's Secret Service, identified by service and account; `label` is the
// name the user reads in their keyring's application (none: service and account). Keeps no
// cache; every call goes to the keychain and fails with KeychainError. There is no file fallback.
class SecretServiceKeyStore final : public KeyStore {
public:
    SecretServiceKeyStore(std::string service, std::string account, std::string label = {});
    SecretServiceKeyStore(std::string service, std::string account, std::shared_ptr<PasswordKeychainOperations> operations,
                          std::string label = {});

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    std::optional<Bytes> load() override;
    void save(ByteView bytes) override;
    void remove() override;
    // Creates the item only when none matches, also against other processes of the user.
    void add(ByteView bytes) override;

private:
    KeychainQuery query() const;
    KeychainItem item(ByteView bytes) const;

    std::string service_;
    std::string account_;
    std::string label_;
    std::shared_ptr<PasswordKeychainOperations> operations_;
    // Whether the item's label was seen to; later reads skip that second look.
    std::atomic<bool> labelSeenTo_ = false;
};

}  // namespace velto::host
