/*
 * Turns the account server's answers into a lease state by the age of the last accepted one. A
 * successful record starts the ages again, even after expiry; a denial stops everything that
 * follows.
 */
#include "VeltoCore/Cloud/CloudAuthorizationLease.h"

namespace velto {

void CloudAuthorizationLease::record(const CloudAuthorizationResponse& response, SystemTime now) {
    if (denied_) return;
    if (response.authorized && response.admissionExpiresAt > now) {
        // Only the time of the check is kept, not admissionExpiresAt, which must lie strictly
        // after `now`.
        lastSuccessfulCheck_ = now;
    } else {
        denied_ = true;
    }
}

CloudAuthorizationLease::State CloudAuthorizationLease::state(SystemTime now) const {
    if (denied_) return State::denied;
    if (!lastSuccessfulCheck_) return State::fresh;
    const auto age = now - *lastSuccessfulCheck_;
    // Longest age first, since 1800 s also passes the warning test: 299 s is active, 300 s
    // warning, 1800 s expired.
    if (age >= expiryAge) return State::expired;
    if (age >= warningAge) return State::warning;
    return State::active;
}

bool CloudAuthorizationLease::shouldRevalidate(SystemTime now) const {
    if (denied_) return false;
    if (!lastSuccessfulCheck_) return true;
    return now - *lastSuccessfulCheck_ >= revalidationAge;
}

const char* toString(CloudAuthorizationLease::State state) {
    switch (state) {
        case CloudAuthorizationLease::State::fresh: return "fresh";
        case CloudAuthorizationLease::State::active: return "active";
        case CloudAuthorizationLease::State::warning: return "warning";
        case CloudAuthorizationLease::State::expired: return "expired";
        case CloudAuthorizationLease::State::denied: return "denied";
    }
    return "denied";
}

}  // namespace velto
