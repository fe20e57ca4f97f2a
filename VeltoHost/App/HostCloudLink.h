#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "VeltoHost/App/ObserverList.h"

namespace velto::host {

// The account as the user sees it: no account session, signing in, connecting the signalling
// link, online, offline with a reason for the user, or ended by the account server.
struct CloudAccountState {
    enum class Case { offline, signedOut, signingIn, connecting, online, signedOutByServer };

    Case kind = Case::signedOut;
    // Only for `offline`.
    std::string reason;

    static CloudAccountState offline(std::string reason) { return {Case::offline, std::move(reason)}; }
    static CloudAccountState signedOut() { return {Case::signedOut, {}}; }
    static CloudAccountState signingIn() { return {Case::signingIn, {}}; }
    static CloudAccountState connecting() { return {Case::connecting, {}}; }
    static CloudAccountState online() { return {Case::online, {}}; }
    static CloudAccountState signedOutByServer() { return {Case::signedOutByServer, {}}; }

    friend bool operator==(const CloudAccountState&, const CloudAccountState&) = default;
};

// What the application needs of the cloud account and signalling link. Main thread only.
class HostCloudLink {
public:
    virtual ~HostCloudLink() = default;

    // False in a build without the cloud service: the menu says so and nothing connects.
    virtual bool isAvailable() const = 0;
    virtual CloudAccountState state() const = 0;
    // The menu's account line.
    virtual std::string statusLine() const = 0;
    virtual bool isSigningIn() const = 0;
    virtual bool isSigningOut() const = 0;
    virtual std::optional<std::string> signInError() const = 0;
    // Connects when an account session is stored; never waits.
    virtual void connect() = 0;
    virtual boost::asio::awaitable<void> disconnect(bool revokingSessions) = 0;
    virtual boost::asio::awaitable<void> signOut() = 0;
    // Registers this computer with the result of the browser sign-in and connects; its failures
    // show through `signInError`.
    virtual boost::asio::awaitable<void> signIn(std::string identityToken, std::string rawNonce,
                                                std::optional<std::string> authorizationCode) = 0;

    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

protected:
    ObserverList observers_;
};

// The cloud link of a build that has none.
class UnavailableCloudLink final : public HostCloudLink {
public:
    static constexpr const char* statusText = "Account: not available in this build";

    bool isAvailable() const override { return false; }
    CloudAccountState state() const override { return CloudAccountState::signedOut(); }
    std::string statusLine() const override { return statusText; }
    bool isSigningIn() const override { return false; }
    bool isSigningOut() const override { return false; }
    std::optional<std::string> signInError() const override { return std::nullopt; }
    void connect() override {}
    boost::asio::awaitable<void> disconnect(bool) override { co_return; }
    boost::asio::awaitable<void> signOut() override { co_return; }
    boost::asio::awaitable<void> signIn(std::string, std::string, std::optional<std::string>) override { co_return; }
};

}  // namespace velto::host
