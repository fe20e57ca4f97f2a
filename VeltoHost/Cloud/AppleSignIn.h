#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/TaskCompletion.h"

namespace velto::host {

// One finished sign-in, handed unchanged to the account client's sign-in.
struct AppleSignInResult {
    std::string identityToken;
    // Its SHA-256 was sent to the authorization page; the raw value lives only in memory.
    std::string rawNonce;
    // Never set by the browser flow.
    std::optional<std::string> authorizationCode;

    friend bool operator==(const AppleSignInResult&, const AppleSignInResult&) = default;
};

class AppleSignInError : public std::runtime_error {
public:
    enum class Case { failed, cancelled };

    // A short English reason, or the failure text of the browser session or the service.
    static AppleSignInError failed(std::string text);
    // The user cancelled: nothing is shown for it.
    static AppleSignInError cancelled();

    Case errorCase() const { return case_; }
    // The reason of `failed`; empty for `cancelled`.
    const std::string& text() const { return text_; }

    friend bool operator==(const AppleSignInError& a, const AppleSignInError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    AppleSignInError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

// The platform's web authentication session: shows the authorization address to the user and
// reports, once, the callback address of the given scheme or an error. Main thread only.
class WebAuthenticationSession {
public:
    struct Error {
        // The user cancelled the sign-in (the session's Cancel).
        bool cancelledLogin = false;
        std::string description;
    };
    // Called at most once, on any thread; the callback address is a secret of the sign-in.
    using Completion = std::function<void(std::optional<std::string> callbackURL, std::optional<Error> error)>;

    virtual ~WebAuthenticationSession() = default;
    // False when the session could not be started; its completion is then never called.
    virtual bool start() = 0;
    // Ends a running session as cancelled by the user; nothing once it has completed.
    virtual void cancel() = 0;
};

using WebAuthenticationSessionFactory = std::function<std::shared_ptr<WebAuthenticationSession>(
    const boost::urls::url& address, const std::string& callbackScheme, WebAuthenticationSession::Completion completion)>;

// Sign in with Apple through the web flow: the authorization page posts its answer to the
// service's return page, which sends the browser to this host's callback address with the state
// and the identity token. One sign-in at a time. Main thread only.
class AppleSignIn : public std::enable_shared_from_this<AppleSignIn> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;
    using RandomBytes = std::function<Bytes(std::size_t count)>;

    static constexpr const char* clientID = "dev.velto.host.signin";
    static constexpr const char* callbackScheme = "morrowglint-host";
    static constexpr const char* callbackHost = "signin";
    static constexpr const char* authorizePath = "/auth/authorize";
    static constexpr const char* returnPath = "/signin/apple/return";
    static constexpr const char* userCancelledError = "user_cancelled_authorize";

    static constexpr const char* alreadyInProgressText = "Sign in already in progress";
    static constexpr const char* randomFailureText = "Failed to generate random nonce";
    static constexpr const char* addressFailureText = "Could not build the sign-in address";
    static constexpr const char* openFailureText = "Could not open the sign-in window";
    static constexpr const char* missingTokenText = "Missing identity token";
    static constexpr const char* unexpectedCallbackText = "Unexpected sign-in callback";
    static constexpr const char* stateMismatchText = "Sign-in state mismatch";

    // The build's two sign-in addresses; the fixed paths go below them.
    struct Endpoints {
        // Below it, "/auth/authorize".
        boost::urls::url authorization;
        // The service's web host; below it, the return page "/signin/apple/return".
        boost::urls::url service;
    };

    static std::shared_ptr<AppleSignIn> make(Executor mainExecutor, Endpoints endpoints,
                                             WebAuthenticationSessionFactory sessions, RandomBytes random = {});
    AppleSignIn(const AppleSignIn&) = delete;
    AppleSignIn& operator=(const AppleSignIn&) = delete;
    ~AppleSignIn();

    // Runs one sign-in in the user's browser and gives its result. Throws AppleSignInError:
    // `cancelled` when the user cancelled (also when the authorization page says so), `failed`
    // with a reason otherwise, also when another sign-in is pending (which goes on undisturbed).
    // A cancellation of the awaiting task cancels the sign-in.
    Awaitable<AppleSignInResult> signIn();
    // The setup window's Cancel: ends the pending sign-in as cancelled.
    void cancel();
    bool isSigningIn() const { return continuation_ != nullptr; }

    // The authorization address: the six query items in their order, and no other.
    static std::optional<boost::urls::url> authorizationAddress(const Endpoints& endpoints, const std::string& state,
                                                                const std::string& hashedNonce);
    // The lowercase hexadecimal SHA-256 of the raw nonce's text.
    static std::string hashedNonce(const std::string& rawNonce);
    // Reads a callback address for the expected state; throws AppleSignInError.
    static AppleSignInResult parseCallback(std::string_view callbackURL, const std::string& expectedState,
                                           const std::string& rawNonce);

private:
    struct Pending {
        explicit Pending(const Executor& executor) : completion(executor) {}
        TaskCompletion completion;
        std::optional<AppleSignInResult> result;
    };

    AppleSignIn(Executor mainExecutor, Endpoints endpoints, WebAuthenticationSessionFactory sessions, RandomBytes random);
    void complete(std::optional<std::string> callbackURL, std::optional<WebAuthenticationSession::Error> error);
    void finish(std::optional<AppleSignInResult> result, std::exception_ptr error);
    void clearSecrets();

    Executor main_;
    Endpoints endpoints_;
    WebAuthenticationSessionFactory sessions_;
    RandomBytes random_;

    std::shared_ptr<Pending> continuation_;
    std::shared_ptr<WebAuthenticationSession> session_;
    std::optional<std::string> currentRawNonce_;
    std::optional<std::string> currentState_;
};

}  // namespace velto::host
