/*
 * Keeps one secret under a fixed service and account by turning load, save, add and remove into
 * calls on a keychain operations object. Those calls answer with status numbers, which become an
 * empty result, a quiet return or a thrown KeychainError here. Apart from the flag that the label
 * was seen to, nothing changes after construction.
 */
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"

#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoHost/Platform/SecretService/LibsecretPasswordOperations.h"

namespace velto::host {

SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string account, std::string label)
    : SecretServiceKeyStore(std::move(service), std::move(account), std::make_shared<LibsecretPasswordOperations>(),
                            std::move(label)) {}

// `operations` must not be null: the methods call through it unchecked.
SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string account,
                                             std::shared_ptr<PasswordKeychainOperations> operations, std::string label)
    : service_(std::move(service)),
      account_(std::move(account)),
      label_(std::move(label)),
      operations_(std::move(operations)) {}

KeychainQuery SecretServiceKeyStore::query() const {
    // No data-protection flag: the item lives in the user's default keychain.
    return KeychainQuery{service_, account_, std::nullopt};
}

std::optional<Bytes> SecretServiceKeyStore::load() {
    KeychainQuery read = query();
    read.returnData = true;
    read.matchLimit = KeychainMatchLimit::one;
    auto result = operations_->copyMatching(read);
    if (result.status == KeychainError::itemNotFound) return std::nullopt;
    if (result.status != KeychainError::success) throw KeychainError(result.status);
    // Success without bytes is an error here because returnData was set. An empty secret is
    // different: it arrives as Bytes of length 0 and is returned.
    if (!result.data) throw KeychainError(KeychainError::decode);
    // Items made before they had a label of their own get it at the first read (the cloud
    // sign-in is read at every cloud session); a failure changes nothing read and is tried again.
    if (!label_.empty() && !labelSeenTo_.load() && operations_->relabel(query(), label_) == KeychainError::success) {
        labelSeenTo_ = true;
    }
    return std::move(result.data);
}

// Updates first, since add refuses an existing item. Only itemNotFound leads on to add; a locked
// item, for example, throws instead of leading to a second one.
void SecretServiceKeyStore::save(ByteView bytes) {
    std::int32_t status = operations_->update(query(), bytes);
    if (status == KeychainError::success) return;
    if (status != KeychainError::itemNotFound) throw KeychainError(status);
    status = operations_->add(item(bytes));
    if (status != KeychainError::success) throw KeychainError(status);
}

KeychainItem SecretServiceKeyStore::item(ByteView bytes) const {
    // The copy of the secret made here is wiped by KeychainItem's destructor.
    return KeychainItem{service_, account_, std::nullopt, Bytes(bytes.begin(), bytes.end()),
                        KeychainAccessibility::afterFirstUnlockThisDeviceOnly, label_};
}

void SecretServiceKeyStore::add(ByteView bytes) {
    std::int32_t status = operations_->add(item(bytes));
    if (status != KeychainError::success) throw KeychainError(status);
}

void SecretServiceKeyStore::remove() {
    KeychainQuery all = query();
    all.matchLimit = KeychainMatchLimit::all;
    std::int32_t status = operations_->remove(all);
    // A missing item counts as removed, so removing twice is no failure.
    if (status != KeychainError::success && status != KeychainError::itemNotFound) throw KeychainError(status);
}

}  // namespace velto::host
