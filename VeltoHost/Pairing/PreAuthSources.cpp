#include "VeltoHost/Pairing/PreAuthSources.h"

#include <algorithm>

namespace velto::host {

namespace {

std::size_t countLocked(const std::map<UUID, std::string>& sources, const std::string& source) {
    return static_cast<std::size_t>(
        std::count_if(sources.begin(), sources.end(), [&](const auto& entry) { return entry.second == source; }));
}

}  // namespace

bool PreAuthSources::acquire(const UUID& sessionID, const std::optional<std::string>& source) {
    if (!source) return true;
    std::lock_guard lock(mutex_);
    if (countLocked(sources_, *source) >= limit_) return false;
    sources_[sessionID] = *source;
    return true;
}

void PreAuthSources::release(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    sources_.erase(sessionID);
}

std::size_t PreAuthSources::count(const std::string& source) const {
    std::lock_guard lock(mutex_);
    return countLocked(sources_, source);
}

}  // namespace velto::host
