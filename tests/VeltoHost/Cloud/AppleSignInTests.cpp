/*
 * Exercises the browser sign-in flow from both ends: the callback address that comes back and the
 * authorization address that goes out are checked as plain functions, and the whole flow runs on
 * an event loop against scripted browser sessions. In the flow tests a sign-in is spawned on the
 * loop, the test fetches the scripted session it created, finishes or cancels that session on the
 * loop, and then reads the outcome from a future. Errors travel as thrown AppleSignInError values
 * and are compared by value. The sign-in object is touched on the loop while a flow is pending,
 * and a session can be fetched only after the spawned coroutine has reached its wait.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/url_view.hpp>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoHost/Cloud/AppleSignIn.h"
#include "VeltoHost/Cloud/ScriptedWebAuthenticationSession.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

// Members are built in declaration order, and signIn's initializer uses both loop and sessions, so
// those two must stay declared above it. Random bytes come from a fixed pattern, which lets a test
// work out the raw nonce in advance.
struct AppleSignInTest : ::testing::Test {
    EngineLoop loop;
    ScriptedWebAuthenticationSessions sessions;
    std::shared_ptr<AppleSignIn> signIn = AppleSignIn::make(
        loop.executor(),
        {boost::urls::url("https://appleid.morrowglint.dev"), boost::urls::url("https://www.morrowglint.dev/")},
        sessions.factory(), alternatingRandomBytes());

    ~AppleSignInTest() override {
        // The last reference held here is dropped on the loop, where the sign-in's other work
        // runs, and only then is the loop stopped. Stopping first would leave nothing to run the
        // reset.
        loop.run([this] { signIn.reset(); });
        loop.stop();
    }

    // Spawns a sign-in whose result or exception is delivered through the returned future.
    std::future<AppleSignInResult> start() {
        auto future = boost::asio::co_spawn(loop.executor(), signIn->signIn(), boost::asio::use_future);
        // The empty function is queued behind the spawned coroutine. Once it has run, the sign-in
        // has progressed to its first wait or has failed, so the caller can look at session()
        // straight away without polling.
        loop.run([] {});
        return future;
    }
    // Sessions are numbered from 0 in the order they were created; an index not reached yet gives
    // null, which the tests use to show that no session was made.
    std::shared_ptr<ScriptedWebAuthenticationSession> session(std::size_t index = 0) { return sessions.at(index); }
    void finish(const std::shared_ptr<ScriptedWebAuthenticationSession>& session, std::optional<std::string> callbackURL,
                std::optional<WebAuthenticationSession::Error> error = std::nullopt) {
        // The arguments are captured by reference, which relies on loop.run returning only after
        // the function has run.
        loop.run([&] { session->finish(callbackURL, error); });
    }
    // Waits for the sign-in and turns a thrown AppleSignInError into a value; nullopt means it
    // succeeded. Another exception type passes through and fails the test. get() uses the future
    // up, so call this once per future.
    static std::optional<AppleSignInError> errorOf(std::future<AppleSignInResult>& future) {
        try {
            future.get();
        } catch (const AppleSignInError& error) {
            return error;
        }
        return std::nullopt;
    }
};

const std::string stateText = std::string(32, 'c') + std::string(32, 'd');

// The checks run in the order address, state, error, token, and the first that fails decides the
// result. That is why an error without a state reports a state mismatch, while an error with the
// right state wins over a token that is also present.
TEST(AppleSignInCallbackTest, CallbackAddressesAreReadInTheirOrderOfChecks) {
    const std::string expected = "abc";
    const auto failed = [](const char* text) { return AppleSignInError::failed(text); };
    // A row sets either token or error, and the loop below relies on that to know whether a throw
    // is expected.
    struct Case {
        const char* address;
        std::optional<std::string> token;
        std::optional<AppleSignInError> error;
    };
    const std::string longError(300, 'e');
    // Scheme and host must match in exact case. Of repeated items the first counts:
    // state=abc&state=zzz passes, while a bare state followed by state=abc fails. An empty error
    // item is treated as absent, but an empty id_token counts as missing. Percent escapes are
    // decoded and a plus sign is kept, so a%2Bb+c%20d becomes "a+b+c d".
    const std::vector<Case> cases = {
        {"morrowglint-host://signin?state=abc&id_token=tok&code=c", "tok", std::nullopt},
        {"morrowglint-host://signin?code=c&id_token=a%2Bb+c%20d&state=abc", "a+b+c d", std::nullopt},
        {"morrowglint-host://signin?state=abc&state=zzz&id_token=tok", "tok", std::nullopt},
        {"morrowglint-host://signin?state=abc&error=&id_token=tok", "tok", std::nullopt},
        {"Morrowglint-Host://signin?state=abc&id_token=tok", std::nullopt, failed("Unexpected sign-in callback")},
        {"morrowglint-host://SIGNIN?state=abc&id_token=tok", std::nullopt, failed("Unexpected sign-in callback")},
        {"morrowglint-host://other?state=abc&id_token=tok", std::nullopt, failed("Unexpected sign-in callback")},
        {"morrowglint-host:signin?state=abc&id_token=tok", std::nullopt, failed("Unexpected sign-in callback")},
        {"https://signin?state=abc&id_token=tok", std::nullopt, failed("Unexpected sign-in callback")},
        {"morrowglint-host://signin?state=abc&id_token=tok with space", std::nullopt,
         failed("Unexpected sign-in callback")},
        {"morrowglint-host://signin?id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state&id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state&state=abc&id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state=&id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state=abd&id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state=zzz&state=abc&id_token=tok", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?error=user_cancelled_authorize", std::nullopt, failed("Sign-in state mismatch")},
        {"morrowglint-host://signin?state=abc&error=user_cancelled_authorize&id_token=tok", std::nullopt,
         AppleSignInError::cancelled()},
        {"morrowglint-host://signin?state=abc&error=access_denied", std::nullopt, failed("access_denied")},
        {"morrowglint-host://signin?state=abc&id_token=", std::nullopt, failed("Missing identity token")},
        {"morrowglint-host://signin?state=abc&id_token", std::nullopt, failed("Missing identity token")},
        {"morrowglint-host://signin?state=abc", std::nullopt, failed("Missing identity token")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        try {
            auto result = AppleSignIn::parseCallback(row.address, expected, "raw-nonce");
            // Reached only when parsing did not throw, so a row that expects an error stops the
            // test here.
            ASSERT_TRUE(row.token) << "expected a failure";
            // The raw nonce is passed through untouched, and the authorization code stays empty
            // even for the first row, whose address carries code=c.
            EXPECT_EQ(result, (AppleSignInResult{*row.token, "raw-nonce", std::nullopt}));
        } catch (const AppleSignInError& error) {
            ASSERT_TRUE(row.error) << "unexpected failure: " << error.text();
            EXPECT_EQ(error, *row.error);
        }
    }
    // The service's own error text reaches the caller only cut short.
    try {
        // The state is valid here, so parsing gets as far as the error item with its 300
        // characters.
        AppleSignIn::parseCallback("morrowglint-host://signin?state=abc&error=" + longError, expected, "n");
        FAIL() << "expected a failure";
    } catch (const AppleSignInError& error) {
        EXPECT_EQ(error.errorCase(), AppleSignInError::Case::failed);
        // The bound is loose on purpose of the check: 300 characters must come back as fewer than
        // 100, without fixing the exact cut.
        EXPECT_LT(error.text().size(), 100u);
    }
}

TEST(AppleSignInCallbackTest, AuthorizationAddressCarriesExactlyTheSixItemsInOrder) {
    // One base address has a path with a trailing slash and the other has neither, so the expected
    // text below shows that joining gives neither a doubled nor a missing slash: /edge/ becomes
    // /edge/auth/authorize.
    AppleSignIn::Endpoints endpoints{boost::urls::url("https://appleid.morrowglint.dev/edge/"),
                                     boost::urls::url("https://www.morrowglint.dev")};
    const std::string raw(64, '7');
    auto hashed = AppleSignIn::hashedNonce(raw);
    EXPECT_EQ(hashed, hexString(sha256(bytesOf(raw))));
    // SHA-256 yields 32 bytes, which is 64 hex digits. The raw nonce is also 64 characters long,
    // so length alone could not tell the two apart, hence the inequality that follows.
    EXPECT_EQ(hashed.size(), 64u);
    EXPECT_NE(hashed, raw);

    auto address = AppleSignIn::authorizationAddress(endpoints, stateText, hashed);
    ASSERT_TRUE(address);
    // Compares the encoded text, so item order and escaping both count: the space in response_type
    // must be %20, while the colon and slashes of redirect_uri stay as they are.
    EXPECT_EQ(address->buffer(),
              "https://appleid.morrowglint.dev/edge/auth/authorize?client_id=dev.velto.host.signin"
              "&redirect_uri=https://www.morrowglint.dev/signin/apple/return&response_type=code%20id_token"
              "&response_mode=form_post&state=" +
                  stateText + "&nonce=" + hashed);
}

TEST_F(AppleSignInTest, ASecondSignInWhilePendingFailsAndTheFirstStillCompletes) {
    auto first = start();
    auto firstSession = session();
    ASSERT_TRUE(firstSession);
    EXPECT_EQ(firstSession->scheme, "morrowglint-host");
    // The nonce sent is the hash of the raw nonce, never the raw nonce itself.
    auto state = firstSession->item("state");
    auto nonce = firstSession->item("nonce");
    // The fixture's byte source makes the raw nonce predictable: "ab" 32 times, 64 characters in
    // all. The session sees only its hash, and the raw text shows up again in the result.
    std::string raw;
    for (int i = 0; i < 32; ++i) raw += "ab";
    EXPECT_EQ(nonce, AppleSignIn::hashedNonce(raw));
    EXPECT_EQ(state.size(), 64u);

    auto second = start();
    EXPECT_EQ(errorOf(second), AppleSignInError::failed("Sign in already in progress"));
    // The refusal comes before a session is created, so no second window opens and index 1 stays
    // free for the third sign-in.
    EXPECT_EQ(session(1), nullptr);

    // The callback must echo the state this session was opened with; another value would end in a
    // state mismatch.
    finish(firstSession, "morrowglint-host://signin?state=" + state + "&id_token=tok");
    auto result = first.get();
    EXPECT_EQ(result.identityToken, "tok");
    EXPECT_EQ(result.rawNonce, raw);
    EXPECT_FALSE(result.authorizationCode);
    // Finished: the next sign-in may start at once.
    auto third = start();
    ASSERT_TRUE(session(1));
    loop.run([this] { signIn->cancel(); });
    EXPECT_EQ(errorOf(third), AppleSignInError::cancelled());
}

// One sign-in object runs all the rows in turn, so the test also shows that a failed sign-in
// leaves it ready for the next one.
TEST_F(AppleSignInTest, SessionOutcomesBecomeTheSignInsErrors) {
    struct Case {
        const char* name;
        std::optional<std::string> callback;
        std::optional<WebAuthenticationSession::Error> error;
        AppleSignInError expected;
    };
    // A set cancel flag wins over the message, so "x" is dropped; without the flag the session's
    // message becomes the error text. With neither callback nor error the result is a missing
    // token.
    const std::vector<Case> cases = {
        {"user cancelled", std::nullopt, WebAuthenticationSession::Error{true, "x"}, AppleSignInError::cancelled()},
        {"session failure", std::nullopt, WebAuthenticationSession::Error{false, "The browser went away."},
         AppleSignInError::failed("The browser went away.")},
        {"no callback", std::nullopt, std::nullopt, AppleSignInError::failed("Missing identity token")},
        {"state of another sign-in", "morrowglint-host://signin?state=0000&id_token=tok", std::nullopt,
         AppleSignInError::failed("Sign-in state mismatch")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto pending = start();
        // A row creates exactly one session, so the row number is also the session number.
        auto current = session(i);
        ASSERT_TRUE(current);
        finish(current, cases[i].callback, cases[i].error);
        EXPECT_EQ(errorOf(pending), cases[i].expected);
    }
}

// A session that refuses to start is still recorded, so the refused one is number 0 and the
// running one number 1.
TEST_F(AppleSignInTest, ASessionThatDoesNotStartFailsAndALateWordOfAnOldOneIsIgnored) {
    sessions.setStarts(false);
    auto refused = start();
    EXPECT_EQ(errorOf(refused), AppleSignInError::failed("Could not open the sign-in window"));

    sessions.setStarts(true);
    auto pending = start();
    auto old = session(0);
    auto current = session(1);
    ASSERT_TRUE(current);
    // The old session reports a failure while a newer one is pending. If completions were not tied
    // to their own session, this would end the wrong sign-in.
    finish(old, std::nullopt, WebAuthenticationSession::Error{false, "late"});
    // A zero wait only polls. finish() has already run on the loop, so a wrongly accepted report
    // would have had its turn there.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    loop.run([this] { signIn->cancel(); });
    // Cancelling must reach the browser session, and just once, besides failing the caller.
    EXPECT_EQ(current->cancels, 1);
    EXPECT_EQ(errorOf(pending), AppleSignInError::cancelled());
}

// Random bytes are needed before a session can be opened: the factory here returns null, yet the
// error is about the nonce and not about the window. The source's own exception text is replaced
// by a fixed message.
TEST(AppleSignInRandomTest, AFailingRandomSourceFailsTheSignIn) {
    EngineLoop loop;
    auto signIn = AppleSignIn::make(
        loop.executor(),
        {boost::urls::url("https://appleid.morrowglint.dev"), boost::urls::url("https://www.morrowglint.dev")},
        [](const boost::urls::url&, const std::string&, WebAuthenticationSession::Completion) { return nullptr; },
        [](std::size_t) -> Bytes { throw std::runtime_error("no entropy"); });
    try {
        loop.await(signIn->signIn());
        FAIL() << "expected a failure";
    } catch (const AppleSignInError& error) {
        EXPECT_EQ(error, AppleSignInError::failed("Failed to generate random nonce"));
    }
    // The failure has to end the pending state too, not just raise the error.
    EXPECT_FALSE(signIn->isSigningIn());
}

}  // namespace
}  // namespace velto::host
