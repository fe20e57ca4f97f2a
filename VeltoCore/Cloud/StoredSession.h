#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// The signed-in account session kept across launches. The token is a secret: it lives in
// memory and in the user's keyring item only, and is never printed.
struct StoredSession {
    std::string accountID;
    DeviceID deviceID;
    std::string sessionToken;
    SystemTime expiresAt;

    // One object with "accountID", "deviceID", "sessionToken", "expiresAt" in that order; the
    // date in UTC without a fraction of a second.
    Bytes encoded() const;
    // Every key required, unknown keys ignored, dates with or without a fraction. Throws
    // DecodingError.
    static StoredSession decode(ByteView data);

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

std::ostream& operator<<(std::ostream& out, const StoredSession& session);

}  // namespace velto
