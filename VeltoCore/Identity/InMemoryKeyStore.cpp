/*
 * Keeps one value in memory behind a mutex, overwriting its bytes before save or remove drops
 * them.
 */
#include "VeltoCore/Identity/InMemoryKeyStore.h"

#include <openssl/crypto.h>

namespace velto {

namespace {

void wipe(std::optional<Bytes>& value) {
    // Cleansed before the reset, since freeing memory does not clear it.
    if (value && !value->empty()) OPENSSL_cleanse(value->data(), value->size());
    value.reset();
}

}  // namespace

std::optional<Bytes> InMemoryKeyStore::load() {
    std::lock_guard lock(mutex_);
    return stored_;
}

void InMemoryKeyStore::save(ByteView bytes) {
    std::lock_guard lock(mutex_);
    wipe(stored_);
    stored_ = Bytes(bytes.begin(), bytes.end());
}

void InMemoryKeyStore::remove() {
    std::lock_guard lock(mutex_);
    wipe(stored_);
}

void InMemoryKeyStore::add(ByteView bytes) {
    std::lock_guard lock(mutex_);
    // The look and the write share one lock, so of two concurrent adds the second throws and the
    // first value stays.
    if (stored_) throw KeychainError(KeychainError::duplicateItem);
    stored_ = Bytes(bytes.begin(), bytes.end());
}

}  // namespace velto
