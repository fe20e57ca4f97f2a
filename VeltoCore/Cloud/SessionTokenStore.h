#pragma once

#include <memory>
#include <optional>

#include "VeltoCore/Cloud/StoredSession.h"
#include "VeltoCore/Identity/KeyStore.h"

namespace velto {

// Keeps the account session in one key-store item (in the host, the keyring item of service
// "dev.velto.host" and account "cloud-session"). It reports failures and never repairs: a
// corrupt item makes `load` throw and stays as it is until the next save replaces it.
class SessionTokenStore {
public:
    explicit SessionTokenStore(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

    // Nothing when no item, or an empty one, is kept. Throws the store's error or DecodingError.
    std::optional<StoredSession> load() const;
    void save(const StoredSession& session) const;
    void clear() const;

    const std::shared_ptr<KeyStore>& store() const { return store_; }

private:
    std::shared_ptr<KeyStore> store_;
};

}  // namespace velto
