#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/AccountResponses.h"
#include "VeltoCore/Cloud/CloudAuthorizationResponse.h"
#include "VeltoCore/Cloud/DeviceRegistration.h"
#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceSigner.h"

namespace velto::host {

// The account server's calls that the cloud link makes. Each throws AccountClientError (or the
// network's own error) as the account client does; any number may be in flight at once.
class CloudAccountCalls {
public:
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    virtual ~CloudAccountCalls() = default;

    // The account server's base address, which is also the signalling server's.
    virtual const boost::urls::url& baseURL() const = 0;
    virtual Awaitable<SignInResponse> signIn(std::string identityToken, std::string rawNonce,
                                             std::optional<std::string> authorizationCode, DeviceRegistration device,
                                             std::shared_ptr<const DeviceSigner> signer) = 0;
    virtual Awaitable<void> signOut(std::string sessionToken) = 0;
    virtual Awaitable<SessionRefreshResponse> refreshSession(std::string sessionToken) = 0;
    virtual Awaitable<CloudAuthorizationResponse> authorization(std::string sessionToken, DeviceID peerDeviceID,
                                                                std::string sessionID) = 0;
    virtual Awaitable<ICEConfiguration> iceConfiguration(std::string sessionToken, bool relay) = 0;
};

}  // namespace velto::host
