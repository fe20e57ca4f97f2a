/*
 * Runs one browser sign-in as a coroutine. signIn draws a nonce and a state, opens a session on
 * the authorization address and then waits on a Pending record. The browser's answer may come on
 * another thread, so it is posted to the main executor, where complete reads it through
 * parseCallback and finish hands over the outcome. continuation_ marks the sign-in that runs now;
 * finish clears it, the session and both secrets before it wakes the waiter, so nothing of a
 * finished attempt is left for the next one.
 */
#include "VeltoHost/Cloud/AppleSignIn.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/crypto.h>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Crypto/SecureRandom.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoCore/Support/URLComponents.h"

namespace velto::host {

namespace {

// Query items as they stand: "+" is a plus, not a space.
const boost::urls::encoding_opts plainQuery(false, false, false);

// The address of `path` below `base`: one trailing "/" of the base path is dropped.
std::optional<boost::urls::url> below(const boost::urls::url& base, std::string_view path) {
    // A base without a host is refused. The dropped slash keeps the join from doubling it: "/v1/"
    // with "/auth/authorize" gives "/v1/auth/authorize", and a bare "/" gives "/auth/authorize".
    auto components = URLComponents::parse(base.buffer());
    if (!components || !components->host() || components->host()->empty()) return std::nullopt;
    auto joined = components->path();
    if (!joined.empty() && joined.back() == '/') joined.pop_back();
    components->setPath(joined + std::string(path));
    return components->url();
}

// The first query item of that name, when it has a value.
std::optional<std::string> firstValue(const boost::urls::url& url, std::string_view name) {
    boost::urls::url_view view(url);
    for (auto param : view.params(plainQuery)) {
        if (param.key != name) continue;
        // The first match decides: a name without "=" ends the search, even when a later duplicate
        // has a value.
        if (!param.has_value) return std::nullopt;
        return std::string(param.value);
    }
    return std::nullopt;
}

void cleanse(std::optional<std::string>& secret) {
    // The bytes are overwritten before reset gives up the string; a plain memset there could be
    // optimised away.
    if (secret && !secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
    secret.reset();
}

}  // namespace

// The base class is initialised before text_, so `text` is still whole when it is copied for
// what().
AppleSignInError::AppleSignInError(Case errorCase, std::string text)
    : std::runtime_error(errorCase == Case::cancelled ? "The sign-in was cancelled." : text),
      case_(errorCase),
      text_(std::move(text)) {}

AppleSignInError AppleSignInError::failed(std::string text) { return AppleSignInError(Case::failed, std::move(text)); }

AppleSignInError AppleSignInError::cancelled() { return AppleSignInError(Case::cancelled, {}); }

std::shared_ptr<AppleSignIn> AppleSignIn::make(Executor mainExecutor, Endpoints endpoints,
                                               WebAuthenticationSessionFactory sessions, RandomBytes random) {
    return std::shared_ptr<AppleSignIn>(
        new AppleSignIn(std::move(mainExecutor), std::move(endpoints), std::move(sessions), std::move(random)));
}

AppleSignIn::AppleSignIn(Executor mainExecutor, Endpoints endpoints, WebAuthenticationSessionFactory sessions,
                         RandomBytes random)
    : main_(std::move(mainExecutor)),
      endpoints_(std::move(endpoints)),
      sessions_(std::move(sessions)),
      random_(random ? std::move(random) : RandomBytes([](std::size_t count) { return secureRandomBytes(count); })) {}

AppleSignIn::~AppleSignIn() {
    // A running signIn holds a reference to this object, so a session can still be here when its
    // coroutine went away before finish ran.
    if (session_) session_->cancel();
    clearSecrets();
}

// The hash covers the 64 hexadecimal characters that signIn makes, not the 32 random bytes behind
// them.
std::string AppleSignIn::hashedNonce(const std::string& rawNonce) { return hexString(sha256(bytesOf(rawNonce))); }

std::optional<boost::urls::url> AppleSignIn::authorizationAddress(const Endpoints& endpoints, const std::string& state,
                                                                  const std::string& hashedNonce) {
    auto address = below(endpoints.authorization, authorizePath);
    auto returnPage = below(endpoints.service, returnPath);
    if (!address || !returnPage) return std::nullopt;
    address->remove_query();
    address->remove_fragment();
    // The view writes straight into `address`. With plainQuery the space in "code id_token" is
    // written as "%20", not as "+".
    auto params = address->params(plainQuery);
    params.append({"client_id", clientID});
    params.append({"redirect_uri", returnPage->buffer()});
    params.append({"response_type", "code id_token"});
    params.append({"response_mode", "form_post"});
    params.append({"state", state});
    params.append({"nonce", hashedNonce});
    return address;
}

AppleSignInResult AppleSignIn::parseCallback(std::string_view callbackURL, const std::string& expectedState,
                                             const std::string& rawNonce) {
    auto components = URLComponents::parse(callbackURL);
    if (!components) throw AppleSignInError::failed(unexpectedCallbackText);
    // Comparing optionals makes an absent scheme simply unequal; nothing is dereferenced. The host
    // below works the same way.
    if (components->scheme() != std::optional<std::string>(callbackScheme)) {
        throw AppleSignInError::failed(unexpectedCallbackText);
    }
    if (components->host() != std::optional<std::string>(callbackHost)) {
        throw AppleSignInError::failed(unexpectedCallbackText);
    }
    const auto& url = components->url();
    auto state = firstValue(url, "state");
    // The state comes before the error and the token, so neither is read from an answer to another
    // sign-in. CRYPTO_memcmp reads the full length of both sides, so the sizes must be equal
    // first; its time does not tell where they differ.
    if (!state || state->size() != expectedState.size() ||
        CRYPTO_memcmp(state->data(), expectedState.data(), expectedState.size()) != 0) {
        throw AppleSignInError::failed(stateMismatchText);
    }
    // An empty "error" item counts as none, and the token decides.
    if (auto error = firstValue(url, "error"); error && !error->empty()) {
        if (*error == userCancelledError) throw AppleSignInError::cancelled();
        // The service's text: it reaches the caller only cut short.
        throw AppleSignInError::failed(peerTextExcerpt(*error));
    }
    auto token = firstValue(url, "id_token");
    if (!token || token->empty()) throw AppleSignInError::failed(missingTokenText);
    return AppleSignInResult{std::move(*token), rawNonce, std::nullopt};
}

AppleSignIn::Awaitable<AppleSignInResult> AppleSignIn::signIn() {
    // Keeps the object alive over the wait. The body starts when the awaitable is awaited, so the
    // caller needs its own reference until then.
    auto self = shared_from_this();
    if (continuation_) throw AppleSignInError::failed(alreadyInProgressText);

    std::string rawNonce;
    std::string state;
    try {
        rawNonce = hexString(random_(32));
        state = hexString(random_(32));
    } catch (...) {
        throw AppleSignInError::failed(randomFailureText);
    }
    // Catches a source that returns too little without throwing: 16 bytes would give 32 digits. No
    // secret is stored yet, so there is nothing to clear.
    if (rawNonce.size() != 64 || state.size() != 64) throw AppleSignInError::failed(randomFailureText);
    currentRawNonce_ = rawNonce;
    currentState_ = state;
    auto address = authorizationAddress(endpoints_, state, hashedNonce(rawNonce));
    OPENSSL_cleanse(rawNonce.data(), rawNonce.size());
    if (!address) {
        clearSecrets();
        throw AppleSignInError::failed(addressFailureText);
    }

    auto pending = std::make_shared<Pending>(main_);
    // Set after the last early throw, so an attempt that failed above does not count as pending.
    // Nothing is awaited since the check at the top, so two sign-ins on the main thread cannot
    // both pass it.
    continuation_ = pending;
    std::weak_ptr<AppleSignIn> weak = self;
    auto main = main_;
    std::weak_ptr<Pending> weakPending = pending;
    // The weak pointers avoid a cycle, since this object owns the session that may keep the
    // completion. Posting also means that a completion called from within start() or cancel() does
    // not run in the middle of that call.
    WebAuthenticationSession::Completion completion = [weak, weakPending, main](
                                                          std::optional<std::string> callbackURL,
                                                          std::optional<WebAuthenticationSession::Error> error) {
        boost::asio::post(main, [weak, weakPending, callbackURL = std::move(callbackURL),
                                 error = std::move(error)]() mutable {
            auto live = weak.lock();
            if (!live) return;
            // A late word of an earlier session never touches the sign-in that runs now.
            auto pending = weakPending.lock();
            // With no sign-in pending the call goes on, but to no effect: finish finds no one to
            // wake.
            if (live->continuation_ && live->continuation_ != pending) return;
            live->complete(std::move(callbackURL), std::move(error));
        });
    };
    session_ = sessions_ ? sessions_(*address, callbackScheme, std::move(completion)) : nullptr;
    if (!session_ || !session_->start()) {
        session_.reset();
        // The failure takes the same way to the caller as a later one, which relies on the
        // completion keeping an outcome given before the wait begins.
        finish(std::nullopt, std::make_exception_ptr(AppleSignInError::failed(openFailureText)));
    }

    try {
        co_await pending->completion.wait();
    } catch (const boost::system::system_error& error) {
        // The caller gave up: the browser session goes with it.
        if (error.code() != boost::asio::error::operation_aborted) throw;
        // Once finish has run, another sign-in may own these fields, so they are touched only
        // while this one is still current. The session is cancelled first because finish drops it.
        if (continuation_ == pending) {
            if (session_) session_->cancel();
            finish(std::nullopt, std::make_exception_ptr(AppleSignInError::cancelled()));
        }
        throw;
    }
    // A wait that ends without throwing means that finish was given a result; complete passes a
    // null error with nothing else.
    co_return std::move(*pending->result);
}

void AppleSignIn::cancel() {
    // Only asks the session to end. The sign-in stays pending until the session's completion comes
    // back through complete.
    if (session_) session_->cancel();
}

void AppleSignIn::complete(std::optional<std::string> callbackURL,
                           std::optional<WebAuthenticationSession::Error> error) {
    if (error) {
        auto failure = error->cancelledLogin ? AppleSignInError::cancelled() : AppleSignInError::failed(error->description);
        finish(std::nullopt, std::make_exception_ptr(failure));
        return;
    }
    if (!callbackURL || !currentState_ || !currentRawNonce_) {
        finish(std::nullopt, std::make_exception_ptr(AppleSignInError::failed(missingTokenText)));
        return;
    }
    try {
        // The result takes its own copy of the raw nonce, so finish can wipe the stored one.
        auto result = parseCallback(*callbackURL, *currentState_, *currentRawNonce_);
        finish(std::move(result), nullptr);
    } catch (const AppleSignInError&) {
        finish(std::nullopt, std::current_exception());
    }
    OPENSSL_cleanse(callbackURL->data(), callbackURL->size());
}

void AppleSignIn::finish(std::optional<AppleSignInResult> result, std::exception_ptr error) {
    // The fields are emptied before the waiter is woken, so whoever runs next sees no sign-in in
    // progress and may start one. The result must be in place before complete, as signIn reads it
    // right after the wait.
    auto pending = std::move(continuation_);
    continuation_.reset();
    session_.reset();
    clearSecrets();
    if (!pending) return;
    pending->result = std::move(result);
    pending->completion.complete(error);
}

void AppleSignIn::clearSecrets() {
    cleanse(currentRawNonce_);
    cleanse(currentState_);
}

}  // namespace velto::host
