#pragma once

#include <chrono>
#include <optional>

#include "VeltoCore/Cloud/CloudAuthorizationResponse.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// The admission lease of one cloud session: when the account server last confirmed it, and
// whether it ever refused it. Ages turn into a state; a denial is final.
class CloudAuthorizationLease {
public:
    enum class State { fresh, active, warning, expired, denied };

    static constexpr std::chrono::seconds warningAge{300};
    static constexpr std::chrono::seconds expiryAge{1800};
    static constexpr std::chrono::seconds revalidationAge{60};

    CloudAuthorizationLease() = default;

    // Accepted when authorized and admissible past `now`; anything else denies the lease.
    void record(const CloudAuthorizationResponse& response, SystemTime now);
    void deny() { denied_ = true; }

    State state(SystemTime now) const;
    bool shouldRevalidate(SystemTime now) const;

    const std::optional<SystemTime>& lastSuccessfulCheck() const { return lastSuccessfulCheck_; }
    bool denied() const { return denied_; }

    friend bool operator==(const CloudAuthorizationLease&, const CloudAuthorizationLease&) = default;

private:
    std::optional<SystemTime> lastSuccessfulCheck_;
    bool denied_ = false;
};

const char* toString(CloudAuthorizationLease::State state);

}  // namespace velto
