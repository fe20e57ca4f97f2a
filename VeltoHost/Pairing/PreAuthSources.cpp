/*
 * Counts waiting sessions by address in one map from session to address, and decides from it who
 * else may come in. grant counts and records under one lock, so two sessions racing from the same
 * address cannot both take its last place. Entries last until release. Addresses are compared as
 * plain text, so grant, record and count agree only if they are given the same form of an address.
 */
#include "VeltoHost/Pairing/PreAuthSources.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace velto::host {

namespace {

// The caller must already hold the mutex, which cannot be locked twice by one thread.
std::size_t countLocked(const std::map<UUID, std::string>& sources, const std::string& source) {
    return static_cast<std::size_t>(
        std::count_if(sources.begin(), sources.end(), [&](const auto& entry) { return entry.second == source; }));
}

}  // namespace

PreAuthSources::Grant PreAuthSources::grant(const UUID& sessionID, const std::optional<std::string>& source) {
    if (!source) return Grant::admitted;
    std::lock_guard lock(mutex_);
    auto fromSource = countLocked(sources_, *source);
    if (fromSource >= limit_) return Grant::refused;
    auto grant = Grant::admitted;
    // With the defaults of 2 and 3, once three entries exist an address with one entry is refused
    // although it is below its own limit, while an address with none gets pairedOnly.
    if (sources_.size() >= sharedLimit_) {
        // An address already waiting on a session cannot also take the slot kept for the owner.
        if (fromSource > 0) return Grant::refused;
        grant = Grant::pairedOnly;
    }
    // A pairedOnly session is recorded too, so it counts towards both limits.
    sources_[sessionID] = *source;
    return grant;
}

void PreAuthSources::record(const UUID& sessionID, const std::string& source) {
    std::lock_guard lock(mutex_);
    sources_[sessionID] = source;
}

void PreAuthSources::release(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    sources_.erase(sessionID);
}

std::string PreAuthSources::addressKey(const std::string& host) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(host, error);
    // IPv4 text, and text that is no address at all, serves as its own key.
    if (error || !address.is_v6()) return host;
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    // A link-local address means something only with its interface, which the text keeps.
    if (v6.is_link_local()) return host;
    return v6.to_string();
}

std::size_t PreAuthSources::count(const std::string& source) const {
    std::lock_guard lock(mutex_);
    return countLocked(sources_, source);
}

}  // namespace velto::host
