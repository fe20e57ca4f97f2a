// The account session: sign-in, sign-out and renewal.
#include "CloudLinkFixture.h"

namespace velto::host::cloudtest {
namespace {

// The account is "account-2" while the stored sessions of these tests belong to "account-1", so a
// check can tell a fresh sign-in from a stored one.
SignInResponse signedIn(std::string token = "token-new") {
    return SignInResponse{"account-2", hostID, std::move(token)};
}

// Adds helpers for account operations that must be caught halfway: an operation is started on the
// main executor, the test answers the scripted server call when it chooses, and then waits for the
// done flag.
class CloudLinkAccountTest : public CloudLinkTest {
protected:
    // Starts the operation without waiting. The flag turns true when it ends, normally or by an
    // exception, which is dropped, so check the outcome through the link's state. The completion
    // handler shares ownership of the flag, so an early return from a test leaves no dangling
    // reference.
    std::shared_ptr<std::atomic<bool>> startOnMain(asio::awaitable<void> operation) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(mainThread.executor(), std::move(operation), [done](std::exception_ptr) { *done = true; });
        return done;
    }
    std::shared_ptr<std::atomic<bool>> startSignIn() { return startOnMain(link->signIn("identity", "nonce", "code")); }
    // Online with "token-1", due for renewal within a day; the server renews it as "token-2".
    void connectWithASessionTheServerRenews() {
        // Only "refresh" is answered specially; other calls fall through to the fixture's standing
        // answers, without which the link could not come online.
        account->setStanding([this](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
            if (call.kind == "refresh") return AccountCall::Outcome(SessionRefreshResponse{"token-2", now() + 30 * 24h});
            return standingAnswer(call);
        });
        // 23 hours is under the one-day mark, so the renewal goes ahead even with a cloud session
        // open.
        storeSession(storedSession("token-1", 23h));
        makeLink();
        connectOnline();
    }
    // The tokens the server was asked to sign out, in call order; an empty list means it was not
    // told at all.
    std::vector<std::string> signOutTokens() {
        std::vector<std::string> tokens;
        for (auto& call : account->calls("signOut")) tokens.push_back(call.token);
        return tokens;
    }
};

TEST_F(CloudLinkAccountTest, SignInStoresTheSessionAndConnects) {
    makeLink();
    auto done = startSignIn();
    // The sign-in call is held unanswered here, which keeps the link in its signing-in state while
    // the next checks look at it.
    auto waiting = account->waitingCalls("signIn", 1);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(status(), "Account: signing in\u2026");
    EXPECT_TRUE(onMain([&] { return link->isSigningIn(); }));
    // A second tap while the first runs does nothing.
    mainThread.await(link->signIn("identity", "nonce", std::nullopt));
    ASSERT_TRUE(waiting[0]->device.has_value());
    EXPECT_EQ(*waiting[0]->device, (DeviceRegistration{DeviceKind::host, "Studio", signer->publicKey()}));

    waiting[0]->reply(signedIn());
    // The flag must be awaited before the stored session is read, because the reply is handled on
    // the main executor and not inside reply().
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    EXPECT_EQ(account->calls("signIn").size(), 1u);
    // The answer built by signedIn() sets no expiry, so the stored one is reckoned by the link: 30
    // days from the time of sign-in.
    EXPECT_EQ(kept(), (StoredSession{"account-2", hostID, "token-new", start + 30 * 24h}));
    EXPECT_EQ(onMain([&] { return link->accountID(); }), "account-2");
    EXPECT_EQ(onMain([&] { return publishedAccount; }), "account-2");
    EXPECT_EQ(state(), CloudLink::State::connecting());
    EXPECT_FALSE(onMain([&] { return link->isSigningIn(); }));
    ASSERT_TRUE(connector->waitForAttempts(1));
    EXPECT_EQ(connector->attempts()[0].headers.at("Authorization"), "Bearer token-new");

    // Signed in and connected: another sign-in makes no call.
    mainThread.await(link->signIn("identity", "nonce", std::nullopt));
    EXPECT_EQ(account->calls("signIn").size(), 1u);
}

// A failed sign-in must leave nothing behind: no stored session, no signing-in flag, a signed-out
// state and a text for the user. The rows fail at different steps, namely the device key, the
// server and the keyring.
TEST_F(CloudLinkAccountTest, SignInFailures) {
    struct Row {
        const char* name;
        bool signerFails;
        bool saveFails;
        std::optional<AccountClientError> serverError;
        std::string text;
        std::vector<std::string> signedOutTokens;
    };
    // A 409 is not enough to say that the device belongs to someone else. The code "device_owned"
    // gets its own text, while a 409 with "conflict" gets the general connection text.
    const std::vector<Row> rows = {
        {"device key unreadable", true, false, std::nullopt, CloudLink::deviceKeyText, {}},
        {"linked to another account", false, false, AccountClientError::http(409, "device_owned"),
         CloudLink::deviceOwnedText, {}},
        {"another conflict", false, false, AccountClientError::http(409, "conflict"), CloudLink::connectionText, {}},
        {"server unreachable", false, false, AccountClientError::transport("offline"), CloudLink::connectionText, {}},
        // The new token is signed out on the server before the failure shows.
        {"keyring refuses the session", false, true, std::nullopt, CloudLink::connectionText, {"token-new"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Account and keyring are replaced for each row, so call counts start at zero and a
        // failure switch from an earlier row has no effect. makeLink() must come after this to
        // pick them up.
        account = std::make_shared<ScriptedAccount>();
        account->setStanding([this, &row](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
            if (call.kind == "signIn") {
                if (row.serverError) return AccountCall::Outcome(std::make_exception_ptr(*row.serverError));
                return AccountCall::Outcome(signedIn());
            }
            return standingAnswer(call);
        });
        keyStore = std::make_shared<FlakyKeyStore>();
        keyStore->failSave = row.saveFails;
        signerFails = row.signerFails;
        {
            // The lock guards the log against lines still being written elsewhere. Without the
            // clearing, the "Sign in failed" line of an earlier row would satisfy the check of a
            // later one.
            std::lock_guard guard(logMutex);
            logLines.clear();
        }
        makeLink();
        mainThread.await(link->signIn("identity", "nonce", std::nullopt));
        EXPECT_EQ(onMain([&] { return link->signInError(); }), row.text);
        EXPECT_EQ(state(), CloudLink::State::signedOut());
        EXPECT_FALSE(onMain([&] { return link->isSigningIn(); }));
        // An unreadable device key ends the sign-in before the server is asked, hence no call in
        // that row.
        EXPECT_EQ(account->calls("signIn").size(), row.signerFails ? 0u : 1u);
        // Where the server has issued a token that cannot be stored, that token is signed out
        // again; otherwise a session would live on at the server with no one holding it.
        EXPECT_EQ(signOutTokens(), row.signedOutTokens);
        EXPECT_FALSE(keyStore->data.has_value());
        EXPECT_TRUE(logged("Sign in failed: "));
    }
}

TEST_F(CloudLinkAccountTest, SignOutDuringSignInRevokesTheNewSession) {
    makeLink();
    auto done = startSignIn();
    auto waiting = account->waitingCalls("signIn", 1);
    ASSERT_EQ(waiting.size(), 1u);
    // The sign-out returns while the sign-in call is still unanswered, so the new session arrives
    // when nobody wants it any more.
    mainThread.await(link->signOut());
    waiting[0]->reply(signedIn());
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    // The late token is handed back to the server and not stored. The user asked for this outcome,
    // so no sign-in error is shown either.
    EXPECT_EQ(signOutTokens(), std::vector<std::string>{"token-new"});
    EXPECT_FALSE(keyStore->data.has_value());
    EXPECT_EQ(state(), CloudLink::State::signedOut());
    EXPECT_EQ(onMain([&] { return link->signInError(); }), std::nullopt);
    EXPECT_FALSE(onMain([&] { return link->isSigningIn(); }));
}

// The local steps come first and do not depend on the server: the keyring is cleared and the
// channels are revoked while the server call is still waiting.
TEST_F(CloudLinkAccountTest, SignOutRevokesEverySessionClearsTheKeyringAndTellsTheServer) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto first = open(sessionNumber(1));
    auto second = open(sessionNumber(2), peerB);
    ASSERT_TRUE(first && second);
    account->setStanding([this](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
        // No outcome means the call stays unanswered, which holds the sign-out in the middle for
        // the checks below.
        if (call.kind == "signOut") return std::nullopt;
        return standingAnswer(call);
    });
    auto done = startOnMain(link->signOut());
    auto telling = account->waitingCalls("signOut", 1);
    ASSERT_EQ(telling.size(), 1u);
    EXPECT_EQ(telling[0]->token, "token-1");
    // While the server is told, the link is down and says it is signing out.
    EXPECT_EQ(status(), "Account: signing out\u2026");
    EXPECT_FALSE(keyStore->data.has_value());
    EXPECT_TRUE(first->authorizationWasRevoked());
    EXPECT_TRUE(second->authorizationWasRevoked());
    // The close messages leave through the transport later than the revocation itself, so they are
    // waited for while the revoked flags are read at once.
    EXPECT_TRUE(waitUntil([&] {
        return sentClose(sessionNumber(1), "authorization_revoked") && sentClose(sessionNumber(2), "authorization_revoked");
    }));
    // A second sign-out meanwhile does nothing.
    mainThread.await(link->signOut());
    EXPECT_EQ(account->calls("signOut").size(), 1u);

    // The server cannot be reached, yet the sign-out completes and shows no error, since the local
    // session is already gone.
    telling[0]->fail(AccountClientError::transport("offline"));
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    EXPECT_EQ(status(), "Account: signed out");
    EXPECT_EQ(onMain([&] { return link->signInError(); }), std::nullopt);
    EXPECT_EQ(onMain([&] { return publishedAccount; }), std::nullopt);
    EXPECT_TRUE(onMain([&] { return link->client() == nullptr; }));
}

// The keyring is cleared before anything else is undone. If that fails, the stored session would
// bring the account back later, so the link stays online and the server is not told.
TEST_F(CloudLinkAccountTest, SignOutThatCannotClearTheKeyringChangesNothing) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    keyStore->failRemove = true;
    // The generation changes when the link is taken down, so an equal value afterwards shows that
    // the connection was not even briefly dropped.
    auto g = generation();
    mainThread.await(link->signOut());
    EXPECT_EQ(onMain([&] { return link->signInError(); }), std::string(CloudLink::signOutKeyringText));
    EXPECT_EQ(state(), CloudLink::State::online());
    EXPECT_EQ(generation(), g);
    EXPECT_TRUE(account->calls("signOut").empty());
    EXPECT_FALSE(onMain([&] { return link->isSigningOut(); }));
    EXPECT_TRUE(logged("Sign out could not clear the stored session: No keyring service (Secret Service) is running."));

    // Without a stored session nothing is told to the server, and the link still ends.
    keyStore->failRemove = false;
    // The session is removed behind the link's back. With no token to send there is no server
    // call, but the local teardown still runs.
    keyStore->data.reset();
    mainThread.await(link->signOut());
    EXPECT_TRUE(account->calls("signOut").empty());
    EXPECT_EQ(state(), CloudLink::State::signedOut());
    EXPECT_TRUE(onMain([&] { return link->client() == nullptr; }));
}

// The keyring's failures reach the log in the words of the other keyring lines, never as the
// other platform's status numbers.
TEST_F(CloudLinkAccountTest, KeyringFailuresAreLoggedInPlainWords) {
    connectWithASessionTheServerRenews();
    keyStore->failSave = true;
    auto outcome = mainThread.await(link->renewSession(generation(), now()));
    // stop is false because a locked keyring may open again: the renewal loop goes on, and the old
    // token stays in the keyring for the next try.
    EXPECT_FALSE(outcome.stop);
    EXPECT_EQ(kept()->sessionToken, "token-1");
    EXPECT_TRUE(logged("Cloud sign-in renewal failed: The keyring is locked."));

    keyStore->failRemove = true;
    mainThread.await(link->signOut());
    EXPECT_TRUE(logged("Sign out could not clear the stored session: No keyring service (Secret Service) is running."));
    EXPECT_FALSE(logged("Keychain error"));
    EXPECT_FALSE(logged("-25"));
}

// An idle link renews early, at 9 days left but not at 11. An open session puts this off, because
// renewing reconnects and closes it, until less than a day is left: 9 days with a session waits,
// 23 hours with a session does not.
TEST_F(CloudLinkAccountTest, RenewalDependsOnTheRemainingTimeAndOpenSessions) {
    using std::chrono::hours;
    struct Row {
        const char* name;
        std::chrono::seconds remaining;
        bool sessionOpen;
        bool refreshed;
    };
    const std::vector<Row> rows = {
        {"11 days", 11 * 24h, false, false},
        {"9 days", 9 * 24h, false, true},
        {"9 days with a session", 9 * 24h, true, false},
        {"23 hours", 23h, false, true},
        {"23 hours with a session", 23h, true, true},
        {"expired an hour ago", -1h, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        account = std::make_shared<ScriptedAccount>();
        account->setStanding([this](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
            // The refresh fails on purpose: the call is counted, but the token is not replaced and
            // the link does not reconnect in the middle of a row.
            if (call.kind == "refresh") return AccountCall::Outcome(std::make_exception_ptr(AccountClientError::http(500, "x")));
            return standingAnswer(call);
        });
        storeSession(storedSession("token-1", row.remaining));
        makeLink();
        connectOnline();
        if (row.sessionOpen) {
            ASSERT_TRUE(open(sessionNumber(1)));
        }
        auto outcome = mainThread.await(link->renewSession(generation(), now()));
        EXPECT_EQ(account->calls("refresh").size(), row.refreshed ? 1u : 0u);
        // Both a skipped renewal and a failed one leave the loop running.
        EXPECT_FALSE(outcome.stop);
        mainThread.await(link->disconnect(false));
    }
}

// A failed renewal is tried again after half the time the session has left, within 5 minutes
// and 6 hours.
TEST_F(CloudLinkAccountTest, AFailedRenewalIsTriedAgainSoonerNearTheEnd) {
    struct Row {
        std::chrono::seconds remaining;
        std::chrono::nanoseconds retry;
    };
    // Half of 2 hours is 1 hour and is used as it is. Half of 4 minutes is 2 and is raised to 5
    // minutes, as is the negative half of an expired session. Half of 9 days is cut to 6 hours.
    const std::vector<Row> rows = {{2h, 1h}, {4min, 5min}, {-1h, 5min}, {9 * 24h, 6h}};
    account->setStanding([this](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
        if (call.kind == "refresh") return AccountCall::Outcome(std::make_exception_ptr(AccountClientError::http(503, "busy")));
        return standingAnswer(call);
    });
    storeSession(storedSession());
    makeLink();
    connectOnline();
    for (const auto& row : rows) {
        // Only the stored session changes between rows, not the link, so the remaining time has to
        // be read from the keyring on each pass.
        storeSession(storedSession("token-1", row.remaining));
        auto outcome = mainThread.await(link->renewSession(generation(), now()));
        EXPECT_FALSE(outcome.stop);
        EXPECT_EQ(outcome.retryAfter, row.retry);
    }
    EXPECT_TRUE(logged("Cloud sign-in renewal failed: "));

    // The task follows it: the first pass a minute after connecting, the retry an hour later.
    storeSession(storedSession("token-1", 2h));
    // The rows above have already made refresh calls, so the scheduled one is counted from here.
    auto calls = account->calls("refresh").size();
    ASSERT_TRUE(sleeper.waitForSleep(60s));
    // Waiting for the sleep first makes sure the renewal task is already asleep, so that the
    // advance wakes it.
    sleeper.advance(60s);
    EXPECT_TRUE(waitUntil([&] { return account->calls("refresh").size() == calls + 1; }));
    EXPECT_TRUE(sleeper.waitForSleep(1h));
}

TEST_F(CloudLinkAccountTest, ASuccessfulRenewalReconnectsWithTheNewToken) {
    connectWithASessionTheServerRenews();
    auto channel = open(sessionNumber(1));
    ASSERT_TRUE(channel);
    auto g = generation();
    ASSERT_TRUE(sleeper.waitForSleep(60s));
    sleeper.advance(60s);
    ASSERT_TRUE(connector->waitForAttempts(2));
    EXPECT_EQ(connector->attempts()[1].headers.at("Authorization"), "Bearer token-2");
    // Account and host are kept and only token and expiry change. The expiry is still exactly 30
    // days from start, since advancing the sleeper does not move now().
    EXPECT_EQ(kept(), (StoredSession{"account-1", hostID, "token-2", start + 30 * 24h}));
    // A reconnect moves the generation by two, whereas a plain disconnect moves it by one.
    EXPECT_EQ(generation(), g + 2);
    // The running session was closed, not revoked.
    EXPECT_FALSE(isOpen(channel));
    // The account is still valid, so the peer must not be told that its authorization was
    // withdrawn, as it is at sign-out.
    EXPECT_FALSE(channel->authorizationWasRevoked());
    EXPECT_TRUE(logged("Cloud sign-in renewed"));
    // The new connection renews on its own schedule.
    EXPECT_TRUE(sleeper.waitForSleep(60s));
}

TEST_F(CloudLinkAccountTest, RenewalRefusedOrOvertaken) {
    // Refused: signed out by the server.
    account->setStanding([this](const AccountCall& call) -> std::optional<AccountCall::Outcome> {
        if (call.kind == "refresh") return AccountCall::Outcome(std::make_exception_ptr(AccountClientError::unauthorized()));
        return standingAnswer(call);
    });
    storeSession(storedSession("token-1", 23h));
    makeLink();
    connectOnline();
    auto outcome = mainThread.await(link->renewSession(generation(), now()));
    // Unauthorized is final, unlike the 500 and 503 answers elsewhere: the loop stops, the stored
    // session is removed and the state says that the server ended it.
    EXPECT_TRUE(outcome.stop);
    EXPECT_EQ(state(), CloudLink::State::signedOutByServer());
    EXPECT_FALSE(keyStore->data.has_value());

    // Overtaken: the stored session was replaced while the refresh ran.
    account = std::make_shared<ScriptedAccount>();
    account->setStanding([this](const AccountCall& call) { return standingAnswer(call); });
    storeSession(storedSession("token-1", 23h));
    makeLink();
    connectOnline();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<CloudLink::RenewalOutcome>();
    // Spawned with its own handler, since the outcome is needed while the refresh is still held.
    // The handler writes the result before it sets the flag, so a reader that has seen the flag
    // sees the result.
    asio::co_spawn(mainThread.executor(), link->renewSession(generation(), now()),
                   [done, result](std::exception_ptr, CloudLink::RenewalOutcome o) {
                       *result = o;
                       *done = true;
                   });
    auto refresh = account->waitingCalls("refresh", 1);
    ASSERT_EQ(refresh.size(), 1u);
    // Replaces the stored token while the refresh for "token-1" is on its way, as another sign-in
    // would.
    storeSession(storedSession("token-other", 23h));
    refresh[0]->reply(SessionRefreshResponse{"token-2", now() + 30 * 24h});
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    // A renewal that finds another token in the keyring drops its own: storing "token-2" would
    // overwrite a newer session. It stops without counting as a failure, so no failure line is
    // logged.
    EXPECT_TRUE(result->stop);
    EXPECT_EQ(kept()->sessionToken, "token-other");
    EXPECT_FALSE(logged("Cloud sign-in renewal failed"));
}

}  // namespace
}  // namespace velto::host::cloudtest
