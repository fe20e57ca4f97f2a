/*
 * Implements the cloud link's call interface by passing each call to an account client that it
 * owns. It keeps no session state of its own: the session token comes in with each call that needs
 * one, so the caller has to store it and pass the current one.
 */
#pragma once

#include "VeltoCore/Cloud/AccountClient.h"
#include "VeltoHost/Cloud/CloudAccountCalls.h"

namespace velto::host {

// The cloud link's account-server calls, made by the account client.
class AccountClientCalls final : public CloudAccountCalls {
public:
    explicit AccountClientCalls(AccountClient client) : client_(std::move(client)) {}

    const boost::urls::url& baseURL() const override { return client_.baseURL(); }
    Awaitable<SignInResponse> signIn(std::string identityToken, std::string rawNonce,
                                     std::optional<std::string> authorizationCode, DeviceRegistration device,
                                     std::shared_ptr<const DeviceSigner> signer) override {
        // Arguments arrive by value and are moved on, so tokens are not copied again here. The
        // client's awaitable is returned rather than awaited, so an error thrown while it runs
        // reaches the caller unchanged.
        return client_.signIn(std::move(identityToken), std::move(rawNonce), std::move(authorizationCode),
                              std::move(device), std::move(signer));
    }
    Awaitable<void> signOut(std::string sessionToken) override { return client_.signOut(std::move(sessionToken)); }
    Awaitable<SessionRefreshResponse> refreshSession(std::string sessionToken) override {
        return client_.refreshSession(std::move(sessionToken));
    }
    Awaitable<CloudAuthorizationResponse> authorization(std::string sessionToken, DeviceID peerDeviceID,
                                                        std::string sessionID) override {
        return client_.authorization(std::move(sessionToken), peerDeviceID, std::move(sessionID));
    }
    Awaitable<ICEConfiguration> iceConfiguration(std::string sessionToken, bool relay) override {
        return client_.iceConfiguration(std::move(sessionToken), relay);
    }

private:
    AccountClient client_;
};

}  // namespace velto::host
