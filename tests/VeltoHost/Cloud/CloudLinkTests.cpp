// The cloud link: connecting with the stored account session, the link's states, the account
// line, disconnecting with and without revocation.
#include "CloudLinkFixture.h"

namespace velto::host::cloudtest {
namespace {

// A failed lookup must leave no trace. Each row prepares its key store before makeLink(), so
// connect() meets the missing, undecodable or unreadable item at its first attempt, and all three
// must end alike: no error reaches the caller and no client is made.
TEST_F(CloudLinkTest, ConnectWithoutAReadableSessionStaysSignedOut) {
    struct Row {
        const char* name;
        std::function<void(FlakyKeyStore&)> keep;
    };
    const std::vector<Row> rows = {
        {"no item", [](FlakyKeyStore&) {}},
        {"undecodable item", [](FlakyKeyStore& store) { store.data = Bytes{'{', 'x'}; }},
        {"unreadable keyring", [](FlakyKeyStore& store) { store.failLoad = true; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        keyStore = std::make_shared<FlakyKeyStore>();
        row.keep(*keyStore);
        makeLink();
        onMain([&] {
            link->connect();
            return true;
        });
        EXPECT_EQ(state(), CloudLink::State::signedOut());
        EXPECT_EQ(onMain([&] { return link->accountID(); }), std::nullopt);
        EXPECT_EQ(onMain([&] { return publishedAccount; }), std::nullopt);
        // A successful connect brings this count to 1 and a disconnect raises it too, so 0 shows
        // that nothing was published, not even an account that was withdrawn again.
        EXPECT_EQ(generation(), 0u);
        EXPECT_FALSE(onMain([&] { return link->client() != nullptr; }));
        EXPECT_EQ(status(), "Account: signed out");
    }
}

TEST_F(CloudLinkTest, ConnectPublishesTheAccountAndGoesOnlineWithTheStatusLine) {
    storeSession(storedSession());
    makeLink();
    onMain([&] {
        link->connect();
        return true;
    });
    // The host service knows the account before the link is up.
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(onMain([&] { return publishedAccount; }), "account-1");
    EXPECT_EQ(onMain([&] { return link->accountID(); }), "account-1");
    // Nobody has accepted the connection yet, so the link has to stay in this state until accept()
    // below.
    EXPECT_EQ(state(), CloudLink::State::connecting());
    EXPECT_EQ(status(), "Account: connecting\u2026");

    transport = connector->accept();
    // The link goes online on its own executor some time after accept() returns, so the state is
    // polled instead of read once.
    ASSERT_TRUE(waitUntil([&] { return state() == CloudLink::State::online(); }));
    EXPECT_EQ(status(), "Account: signed in \u00b7 online");
    ASSERT_TRUE(connector->waitForAttempts(1));
    EXPECT_EQ(connector->attempts()[0].headers.at("Authorization"), "Bearer token-1");
    ASSERT_TRUE(transport->waitForSent(1));
    EXPECT_EQ(transport->sent()[0], CloudEnvelope::status("idle").jsonString());

    // A second connect while a client exists changes nothing.
    onMain([&] {
        link->connect();
        return true;
    });
    // Had the second connect published the account again, the count would be 2.
    EXPECT_EQ(generation(), 1u);
}

// Feeds link states straight into handleLinkState(), with no session and no connection. The line
// depends on the state before as well as on the last event: stopped() ends three rows and gives
// three different lines, and after unauthorized() it must not overwrite the server's sign-out.
TEST_F(CloudLinkTest, LinkStatesBecomeTheAccountLine) {
    struct Row {
        const char* name;
        std::vector<CloudLinkState> states;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"connecting", {CloudLinkState::connecting()}, "Account: connecting\u2026"},
        {"backing off while online", {CloudLinkState::connected(), CloudLinkState::backingOff(2s)},
         "Account: signed in \u00b7 offline (retrying)"},
        {"stopped while online", {CloudLinkState::connected(), CloudLinkState::stopped()},
         "Account: signed in \u00b7 offline (disconnected)"},
        {"stopped while signed out", {CloudLinkState::stopped()}, "Account: signed out"},
        {"stopped after the server ended the session", {CloudLinkState::unauthorized(), CloudLinkState::stopped()},
         "Account: signed out by server"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new link starts signed out. The row that sends only stopped() relies on this and would
        // fail with the state left by the row before it.
        makeLink();
        // Each state is awaited before the next is sent, since the rows depend on their order.
        for (const auto& linkState : row.states) awaitOnMain(link->handleLinkState(linkState));
        EXPECT_EQ(status(), row.line);
    }
}

// Follows a refusal from the retry to its effects: the state changes, the stored session is
// deleted, the published account is withdrawn, and each open channel is revoked and closed.
TEST_F(CloudLinkTest, TheServerRefusingTheAccountRevokesEverySession) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto first = open(sessionNumber(1));
    // The second channel belongs to another peer, so revoking the channels of a single peer would
    // not be enough to pass.
    auto second = open(sessionNumber(2), peerB);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(channelSessions(), (std::vector<std::string>{sessionNumber(1), sessionNumber(2)}));

    // The link drops and the server refuses the account at the next attempt.
    transport->serverFails(WebSocketTransportError::network("gone"));
    // The retry sleeps for one second. The test waits until that sleep is registered, because
    // advancing the clock earlier would not wake it and the second attempt would not come.
    ASSERT_TRUE(sleeper.waitForSleep(1s));
    sleeper.advance(1s);
    connector->refuse(WebSocketTransportError::unauthorized());

    ASSERT_TRUE(waitUntil([&] { return state() == CloudLink::State::signedOutByServer(); }));
    EXPECT_EQ(status(), "Account: signed out by server");
    // With the stored session gone, a later connect has nothing to sign in with.
    EXPECT_FALSE(keyStore->data.has_value());
    EXPECT_EQ(onMain([&] { return publishedAccount; }), std::nullopt);
    // The state shows before the revocations, which the disconnect awaits one after the other.
    ASSERT_TRUE(waitUntil([&] { return first->authorizationWasRevoked() && second->authorizationWasRevoked(); }));
    EXPECT_FALSE(isOpen(first));
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(onMain([&] { return link->client() == nullptr && link->cloudChannels().empty(); }));
}

TEST_F(CloudLinkTest, DisconnectWithoutRevocationClosesChannelsAndKeepsTheState) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto channel = open(sessionNumber(1));
    ASSERT_TRUE(channel);
    auto before = generation();
    // With false the channels are closed with the reason "disconnect", but their authorization is
    // not marked as revoked, unlike after a refusal by the server.
    awaitOnMain(link->disconnect(false));
    EXPECT_FALSE(isOpen(channel));
    EXPECT_FALSE(channel->authorizationWasRevoked());
    EXPECT_TRUE(waitUntil([&] { return sentClose(sessionNumber(1), "disconnect"); }));
    EXPECT_EQ(generation(), before + 1);
    EXPECT_EQ(leaseCount(), 0u);
    // The state is the caller's business.
    EXPECT_EQ(state(), CloudLink::State::online());
    awaitOnMain(link->disconnect(false));
    // Every disconnect raises the count by one, even this second one, which finds no channel left
    // to close.
    EXPECT_EQ(generation(), before + 2);
}

// A 409 status alone does not choose the text: only the code "device_owned" gets the text for an
// owned device, while any other conflict reads like a network failure.
TEST_F(CloudLinkTest, SignInErrorTexts) {
    struct Row {
        const char* name;
        // The errors have unrelated types, so they are held as exception pointers, the form
        // signInErrorText() takes.
        std::exception_ptr error;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"device key", std::make_exception_ptr(CloudLink::DeviceKeyUnavailable(nullptr)), CloudLink::deviceKeyText},
        {"device owned", std::make_exception_ptr(AccountClientError::http(409, "device_owned")),
         CloudLink::deviceOwnedText},
        {"another conflict", std::make_exception_ptr(AccountClientError::http(409, "conflict")),
         CloudLink::connectionText},
        {"network", std::make_exception_ptr(AccountClientError::transport("offline")), CloudLink::connectionText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CloudLink::signInErrorText(row.error), row.text);
    }
}

}  // namespace
}  // namespace velto::host::cloudtest
