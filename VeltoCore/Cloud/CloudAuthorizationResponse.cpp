/*
 * Converts the account server's authorization answer to and from JSON, with the expiry date as RFC
 * 3339 text.
 */
#include "VeltoCore/Cloud/CloudAuthorizationResponse.h"

namespace velto {

JSON CloudAuthorizationResponse::toJSON() const {
    return JSON{{"authorized", authorized},
                {"admissionExpiresAt", rfc3339DateString(admissionExpiresAt)},
                {"revalidateAfterSeconds", revalidateAfterSeconds}};
}

CloudAuthorizationResponse CloudAuthorizationResponse::fromJSON(const JSON& value,
                                                                const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    // Braced initializers run left to right, so the values must stay in the order of the struct's
    // members.
    return {reader.boolean("authorized"),
            rfc3339DateFromJSON(reader.value("admissionExpiresAt"), reader.pathTo("admissionExpiresAt")),
            reader.int64("revalidateAfterSeconds")};
}

}  // namespace velto
