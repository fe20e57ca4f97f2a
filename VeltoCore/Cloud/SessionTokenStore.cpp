/*
 * Saves and loads the session as encoded bytes in a key store, treating an empty item like a
 * missing one and letting errors pass through.
 */
#include "VeltoCore/Cloud/SessionTokenStore.h"

namespace velto {

std::optional<StoredSession> SessionTokenStore::load() const {
    auto data = store_->load();
    if (!data || data->empty()) return std::nullopt;
    return StoredSession::decode(*data);
}

void SessionTokenStore::save(const StoredSession& session) const { store_->save(session.encoded()); }

void SessionTokenStore::clear() const { store_->remove(); }

}  // namespace velto
