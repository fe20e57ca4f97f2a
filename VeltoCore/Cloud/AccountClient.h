#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/AccountResponses.h"
#include "VeltoCore/Cloud/CloudAuthorizationResponse.h"
#include "VeltoCore/Cloud/DeviceRegistration.h"
#include "VeltoCore/Cloud/HTTPTransport.h"
#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceSigner.h"

namespace velto {

// The host's client of the account server: JSON over HTTPS, one call per endpoint. It keeps
// no token, no cache and retries nothing; any number of calls may run at once from any task.
//
// Every call throws AccountClientError: `unauthorized` for 401, `http` for any other status
// outside 200 to 299, `decoding` for a 2xx answer that does not read as expected. The
// transport's own failures (NetworkTransportError) pass through unchanged.
class AccountClient {
public:
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    // `baseURL` may carry a path prefix; it is also the signalling server's base address.
    AccountClient(boost::urls::url baseURL, std::shared_ptr<HTTPTransport> transport);

    const boost::urls::url& baseURL() const { return baseURL_; }

    // "POST /v1/signin" without a token. The proof is the signer's signature over the SHA-256
    // of the identity token's UTF-8 bytes; a signer failure is thrown before anything is sent.
    Awaitable<SignInResponse> signIn(std::string identityToken, std::string rawNonce,
                                     std::optional<std::string> authorizationCode, DeviceRegistration device,
                                     std::shared_ptr<const DeviceSigner> signer) const;
    // "GET /v1/devices": the account's devices in the order received.
    Awaitable<std::vector<RegisteredDevice>> devices(std::string sessionToken) const;
    // "GET /v1/authorization" with "peerDeviceID" and "sessionID" when both are given, no
    // query with neither; exactly one of them is refused as `decoding` and nothing is sent.
    Awaitable<CloudAuthorizationResponse> authorization(std::string sessionToken, std::optional<DeviceID> peerDeviceID,
                                                        std::optional<std::string> sessionID) const;
    // "DELETE /v1/account".
    Awaitable<AccountDeletionResponse> deleteAccount(std::string sessionToken) const;
    // "DELETE /v1/devices/<id>".
    Awaitable<DeviceRevocationResponse> revokeDevice(DeviceID deviceID, std::string sessionToken) const;
    // "POST /v1/session/refresh", without a body.
    Awaitable<SessionRefreshResponse> refreshSession(std::string sessionToken) const;
    // "POST /v1/signout", without a body; an answer that does not confirm it is `decoding`.
    Awaitable<void> signOut(std::string sessionToken) const;
    // "GET /v1/ice", with "relay=1" only when `relay`.
    Awaitable<ICEConfiguration> iceConfiguration(std::string sessionToken, bool relay) const;
    // Every server's URLs of the configuration without relay, in server order.
    Awaitable<std::vector<std::string>> iceServers(std::string sessionToken) const;

    // The error for an answer outside 200 to 299: `unauthorized` for 401, else `http` with the
    // body's "error" text, or "http_" and the status when the body has none.
    static AccountClientError accountError(int status, ByteView body);

private:
    using QueryItems = std::vector<std::pair<std::string, std::string>>;

    // The request for `path` below the base address (a trailing "/" of the base path is
    // dropped once), with the bearer header when a token is given; a `query` replaces any
    // query the base address carries.
    HTTPRequest request(const std::string& method, const std::string& path,
                        const std::optional<std::string>& sessionToken,
                        const std::optional<QueryItems>& query = std::nullopt) const;
    // Builds the request, sends it and reads a 2xx answer with `read`; other statuses throw by
    // the error rule. The client is copied in, so the call never depends on its caller's copy.
    template <class T>
    static Awaitable<T> exchange(AccountClient self, std::function<HTTPRequest(const AccountClient&)> build,
                                 std::function<T(const JSON&)> read);

    boost::urls::url baseURL_;
    std::shared_ptr<HTTPTransport> transport_;
};

}  // namespace velto
