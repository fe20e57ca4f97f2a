#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "VeltoCore/Support/UUID.h"

namespace velto::host {

// Sessions per remote address that have not yet arrived at the connected state, so one
// address cannot hold more than `limit` half-open sessions; and, so that strangers on the local
// network never hold every session, at most `sharedLimit` of them from all addresses together
// that anyone may use. Past that, an address holding none may still come in for a paired
// device only. Callable from any thread.
class PreAuthSources {
public:
    static constexpr std::size_t defaultLimit = 2;
    static constexpr std::size_t defaultSharedLimit = 3;

    enum class Grant {
        refused,
        admitted,
        // Admitted, but only a device paired earlier may go on with it.
        pairedOnly,
    };

    explicit PreAuthSources(std::size_t limit = defaultLimit, std::size_t sharedLimit = defaultSharedLimit)
        : limit_(limit), sharedLimit_(sharedLimit) {}

    // Admits the session when its address has fewer than `limit` entries, and records it. A
    // channel without an address (cloud) is always admitted and never recorded. With
    // `sharedLimit` entries or more in all, only an address without any gets in, paired only.
    Grant grant(const UUID& sessionID, const std::optional<std::string>& source);
    // Whether `grant` admits the session in either way.
    bool acquire(const UUID& sessionID, const std::optional<std::string>& source) {
        return grant(sessionID, source) != Grant::refused;
    }
    // Records the session for `source` whatever the limits: a paired device that took the
    // place of a stranger still counts against its address.
    void record(const UUID& sessionID, const std::string& source);
    // Forgets the session; a missing entry changes nothing.
    void release(const UUID& sessionID);

    std::size_t limit() const { return limit_; }

    // What the limit counts for a peer's host address: the address itself, one text for each
    // (an IPv4 address mapped into IPv6 as the IPv4 one). Not its IPv6 /64: on a home network
    // every device shares one, so a neighbour would count against the owner.
    static std::string addressKey(const std::string& host);
    std::size_t count(const std::string& source) const;

private:
    std::size_t limit_;
    std::size_t sharedLimit_;
    mutable std::mutex mutex_;
    std::map<UUID, std::string> sources_;
};

}  // namespace velto::host
