#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// The account server's answer to "GET /v1/authorization": whether the peer may hold the session
// and until when it may be admitted. `revalidateAfterSeconds` is required but unused: the lease
// keeps its own schedule.
struct CloudAuthorizationResponse {
    bool authorized = false;
    SystemTime admissionExpiresAt;
    std::int64_t revalidateAfterSeconds = 0;

    JSON toJSON() const;
    static CloudAuthorizationResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const CloudAuthorizationResponse&, const CloudAuthorizationResponse&) = default;
};

}  // namespace velto
