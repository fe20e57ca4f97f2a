/*
 * Builds the sign-in JSON, nesting the device's own object and adding the authorization code only
 * when present.
 */
#include "VeltoCore/Cloud/SignInRequestBody.h"

namespace velto {

JSON SignInRequestBody::toJSON() const {
    JSON object{{"identityToken", identityToken}, {"rawNonce", rawNonce}, {"device", device.toJSON()}, {"proof", proof}};
    if (authorizationCode) object["authorizationCode"] = *authorizationCode;
    return object;
}

}  // namespace velto
