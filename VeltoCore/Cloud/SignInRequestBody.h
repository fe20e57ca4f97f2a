#pragma once

#include <optional>
#include <string>

#include "VeltoCore/Cloud/DeviceRegistration.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

// The body of "POST /v1/signin": the sign-in result, this device and its proof (the Base64
// signature over the SHA-256 of the identity token). Sent only.
struct SignInRequestBody {
    std::string identityToken;
    std::string rawNonce;
    std::optional<std::string> authorizationCode;
    DeviceRegistration device;
    std::string proof;

    // "authorizationCode" is left out, not null, when there is none.
    JSON toJSON() const;
};

}  // namespace velto
