/*
 * Stores one secret per account and hides from callers that two keychains may hold it. Both are
 * reached through the same operations object, told apart by the data-protection flag in the query.
 * Loading looks in the current keychain and then in the older one, saving writes to the current
 * one and clears the older, and removing goes through both. The object keeps no secrets and no
 * state of its own between calls.
 */
#include "VeltoHost/Platform/SecretService/SecretServicePasswordStore.h"

#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoHost/Platform/SecretService/LibsecretPasswordOperations.h"

namespace velto::host {

SecretServicePasswordStore::SecretServicePasswordStore(std::string service)
    : SecretServicePasswordStore(std::move(service), std::make_shared<LibsecretPasswordOperations>()) {}

SecretServicePasswordStore::SecretServicePasswordStore(std::string service,
                                             std::shared_ptr<PasswordKeychainOperations> operations)
    : service_(std::move(service)), operations_(std::move(operations)) {}

KeychainQuery SecretServicePasswordStore::currentQuery(const std::string& account) const {
    return KeychainQuery{service_, account, true};
}

KeychainQuery SecretServicePasswordStore::legacyQuery(const std::string& account) const {
    return KeychainQuery{service_, account, false};
}

// Takes the query by value, so that the two settings for reading do not leak into the caller's
// copy.
std::optional<Bytes> SecretServicePasswordStore::read(KeychainQuery query) const {
    query.returnData = true;
    query.matchLimit = KeychainMatchLimit::one;
    auto result = operations_->copyMatching(query);
    if (result.status == KeychainError::itemNotFound) return std::nullopt;
    if (result.status != KeychainError::success) throw KeychainError(result.status);
    if (!result.data) throw KeychainError(KeychainError::decode);
    return std::move(result.data);
}

std::optional<Bytes> SecretServicePasswordStore::load(const std::string& account) const {
    // Just a missing item leads on to the older keychain. Any other failure throws from read(), so
    // a locked current item is not passed over in favour of an older value.
    if (auto current = read(currentQuery(account))) return current;
    return read(legacyQuery(account));
}

void SecretServicePasswordStore::save(ByteView bytes, const std::string& account) const {
    KeychainQuery current = currentQuery(account);
    std::int32_t status = operations_->update(current, bytes);
    if (status == KeychainError::itemNotFound) {
        status = operations_->add(KeychainItem{service_, account, true, Bytes(bytes.begin(), bytes.end()),
                                               KeychainAccessibility::whenUnlockedThisDeviceOnly});
        // Someone else may have created the item between the update and the add. Updating again
        // then puts this call's bytes in place of theirs.
        if (status == KeychainError::duplicateItem) status = operations_->update(current, bytes);
    }
    // Must come before the removal below: when the save failed, the older copy may be the one left
    // to read.
    if (status != KeychainError::success) throw KeychainError(status);
    // The secret is safe in the current keychain; an older copy may go, and failing to
    // remove it does not undo the save.
    operations_->remove(legacyQuery(account));
}

void SecretServicePasswordStore::removeBoth(const KeychainQuery& current, const KeychainQuery& legacy) const {
    for (const KeychainQuery* query : {&current, &legacy}) {
        std::int32_t status = operations_->remove(*query);
        // Finding nothing in the current keychain must not keep the older one from being cleared;
        // any other failure ends the loop at once.
        if (status != KeychainError::success && status != KeychainError::itemNotFound) throw KeychainError(status);
    }
}

void SecretServicePasswordStore::remove(const std::string& account) const {
    removeBoth(currentQuery(account), legacyQuery(account));
}

void SecretServicePasswordStore::deleteAll() const {
    KeychainQuery current{service_, std::nullopt, true};
    KeychainQuery legacy{service_, std::nullopt, false};
    legacy.matchLimit = KeychainMatchLimit::all;
    removeBoth(current, legacy);
}

}  // namespace velto::host
