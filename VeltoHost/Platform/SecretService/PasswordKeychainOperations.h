#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string>

#include "VeltoCore/Support/Bytes.h"

namespace velto::host {

// Items are generic passwords identified by service and account. The data-protection flag
// picks one of two attribute sets of the Secret Service: set, the current keychain; unset or
// false, the older file-based one (which is also where items without the flag live).
enum class KeychainMatchLimit { platformDefault, one, all };

// The Secret Service has no accessibility classes: every item lives in the user's collection,
// readable while it is unlocked, and is never synchronised. The value is kept for callers.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly, whenUnlockedThisDeviceOnly };

struct KeychainQuery {
    std::string service;
    std::optional<std::string> account;  // absent: every account of the service
    std::optional<bool> useDataProtectionKeychain;
    bool returnData = false;
    KeychainMatchLimit matchLimit = KeychainMatchLimit::platformDefault;

    friend bool operator==(const KeychainQuery&, const KeychainQuery&) = default;
};

struct KeychainItem {
    std::string service;
    std::string account;
    std::optional<bool> useDataProtectionKeychain;
    Bytes valueData;
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    // What the user sees of the item in their keyring's application; items are found by their
    // attributes, never by it. Empty: the service and account.
    std::string label = {};

    // The value is a secret: leave no copy behind in freed memory.
    ~KeychainItem() {
        if (!valueData.empty()) OPENSSL_cleanse(valueData.data(), valueData.size());
    }

    friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
};

struct KeychainCopyResult {
    std::int32_t status;
    std::optional<Bytes> data;  // present only when the call returned a byte string
};

// The four keychain calls; each returns the status code unchanged (KeychainError's numbers).
class PasswordKeychainOperations {
public:
    virtual ~PasswordKeychainOperations() = default;

    virtual KeychainCopyResult copyMatching(const KeychainQuery& query) = 0;
    // Sets the value data of every matching item.
    virtual std::int32_t update(const KeychainQuery& query, ByteView valueData) = 0;
    // Refuses with duplicateItem when a matching item exists; the look and the creation are
    // one step for every process of the user that adds through this interface.
    virtual std::int32_t add(const KeychainItem& item) = 0;
    // Deletes every matching item; `remove` stands for the keychain's delete call.
    virtual std::int32_t remove(const KeychainQuery& query) = 0;
    // Gives the matching items `label` where they still carry the label of items made before
    // they had one of their own (service and account); a label the user chose stays. Success
    // (0) when there is nothing to do.
    virtual std::int32_t relabel(const KeychainQuery& /*query*/, const std::string& /*label*/) { return 0; }
};

}  // namespace velto::host
