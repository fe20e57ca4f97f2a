// Admission of incoming cloud sessions: the account server's authorization, the lease, the ICE
// configuration with its relay fallback, the hand-off with the expected peer, ICE renewal.
#include "CloudLinkFixture.h"

namespace velto::host::cloudtest {
namespace {

using Outcome = AccountCall::Outcome;

// Wraps an error as a scripted answer. The optional around it matters: an empty one leaves the
// call waiting, while this one makes it fail.
std::optional<Outcome> error(const AccountClientError& e) {
    return Outcome(std::make_exception_ptr(e));
}

// Each row drives one incoming session through authorization, ICE configuration and hand-off, and
// checks that a refused one leaves neither a channel nor a lease behind.
TEST_F(CloudLinkTest, AdmissionOutcomes) {
    struct Row {
        const char* name;
        // The authorization's answer; none: authorized for 10 minutes.
        std::function<std::optional<Outcome>(CloudLinkTest&)> authorization;
        // The ICE answers in order (relay first); none: the standing relayed configuration.
        std::vector<std::optional<Outcome>> ice;
        // False removes the session after the link has come online, so it is missing only when the
        // admission looks for it.
        bool storedSession;
        bool admitted;
        std::vector<bool> relays;  // the ICE calls made
        CloudLink::State state;
        std::string logged;
    };
    // A configuration without relay: one STUN server, no credentials and no expiry.
    ICEConfiguration direct{{ICEServer{{"stun:stun.velto.dev"}, std::nullopt, std::nullopt}}, std::nullopt, std::nullopt,
                            std::nullopt};
    const auto online = CloudLink::State::online();
    // A 403 "relay_forbidden" or a 503 on the relay request leads to one more request without
    // relay, hence relays {true, false}. A 500 does not, hence {true}. A refused or expired
    // authorization ends the admission before ICE is asked for, hence {}. An admission that ended
    // 1 second ago counts as refused although the server said yes.
    const std::vector<Row> rows = {
        {"authorized", {}, {}, true, true, {true}, online, ""},
        {"not authorized",
         [](CloudLinkTest& t) { return std::optional<Outcome>(CloudAuthorizationResponse{false, t.now() + 10min, 60}); },
         {}, true, false, {}, online, "peer_authorization"},
        {"admission already expired",
         [](CloudLinkTest& t) { return std::optional<Outcome>(CloudAuthorizationResponse{true, t.now() - 1s, 60}); },
         {}, true, false, {}, online, "peer_authorization"},
        {"relay refused, direct given", {}, {error(AccountClientError::http(403, "relay_forbidden")), Outcome(direct)},
         true, true, {true, false}, online, ""},
        {"relay unavailable twice", {}, {error(AccountClientError::http(503, "unavailable")),
                                         error(AccountClientError::http(503, "unavailable"))},
         true, false, {true, false}, online, "unavailable"},
        {"relay failing otherwise", {}, {error(AccountClientError::http(500, "boom"))}, true, false, {true}, online, "boom"},
        {"ICE configuration already due",
         {}, {Outcome(ICEConfiguration{{}, std::nullopt, start - 1s, std::nullopt})}, true, false, {true}, online,
         "ICE configuration is already due for renewal"},
        {"account session ended", [](CloudLinkTest&) { return error(AccountClientError::unauthorized()); }, {}, true,
         false, {}, CloudLink::State::signedOutByServer(), "not admitted"},
        {"no stored session", {}, {}, false, false, {}, CloudLink::State::signedOutByServer(), "not admitted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh queue per row, shared with the answering function. Its answers are used up in
        // order, and once it is empty the standing configuration applies.
        auto ice = std::make_shared<std::deque<std::optional<Outcome>>>(row.ice.begin(), row.ice.end());
        account = std::make_shared<ScriptedAccount>();
        account->setStanding([this, &row, ice](const AccountCall& call) -> std::optional<Outcome> {
            if (call.kind == "authorization" && row.authorization) return row.authorization(*this);
            if (call.kind == "ice" && !ice->empty()) {
                auto next = ice->front();
                ice->pop_front();
                return next;
            }
            return standingAnswer(call);
        });
        storeSession(storedSession());
        makeLink();
        connectOnline();
        // This has to follow connectOnline(), which needs the stored session to connect.
        if (!row.storedSession) keyStore->data.reset();
        {
            std::lock_guard guard(admittedMutex);
            // Hand-offs of earlier rows are dropped, so that admitted.back() below belongs to this
            // row.
            admitted.clear();
        }
        auto session = sessionNumber(1);
        auto channel = open(session);
        EXPECT_EQ(channel != nullptr, row.admitted);
        std::vector<bool> relays;
        for (auto& call : account->calls("ice")) relays.push_back(call.relay);
        EXPECT_EQ(relays, row.relays);
        if (row.admitted) {
            std::lock_guard guard(admittedMutex);
            EXPECT_EQ(admitted.back().peer, peerA);
            EXPECT_EQ(admitted.back().channel->session(), session);
            EXPECT_EQ(admitted.back().ice.iceServers.empty(), false);
        } else {
            // Signed out by the server, the link is down: nothing more reaches the peer.
            if (row.state != CloudLink::State::signedOutByServer()) {
                EXPECT_TRUE(waitUntil([&] { return sentBye(session, "denied") && sentClose(session, "disconnect"); }));
            }
            // Checked for refused rows only; the admitted ones have an empty text here.
            EXPECT_TRUE(logged(row.logged));
        }
        EXPECT_TRUE(waitUntil([&] { return state() == row.state; }));
        EXPECT_EQ(channelSessions().size(), row.admitted ? 1u : 0u);
        EXPECT_EQ(leaseCount(), row.admitted ? 1u : 0u);
        // Takes this row's link down before its account is replaced, and before the log is
        // cleared, so that lines from the teardown do not count for the next row.
        mainThread.await(link->disconnect(false));
        std::lock_guard guard(logMutex);
        logLines.clear();
    }
}

TEST_F(CloudLinkTest, AnAdmissionThatOutlivesADisconnectLeavesTheNewLinkAlone) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    holdAuthorizations = true;
    auto session = sessionNumber(1);
    // The open message is sent directly because the admission is meant to hang: the test goes on
    // while the authorization is unanswered and no channel exists yet.
    transport->serverSends(CloudEnvelope::open(session, std::nullopt, peerA).jsonString());
    auto waiting = account->waitingCalls("authorization", 1);
    ASSERT_EQ(waiting.size(), 1u);
    auto g = generation();
    mainThread.await(link->disconnect(false));
    // Even the server's refusal of the account no longer signs anything out.
    waiting[0]->fail(AccountClientError::unauthorized());
    EXPECT_TRUE(waitUntil([&] { return logged("was not admitted: cancelled") || logged("was not admitted"); }));
    // The disconnect itself leaves the state at online, so a change to signed out could come only
    // from the late refusal. The admission has to notice that its generation is over before it
    // acts on the answer.
    EXPECT_EQ(state(), CloudLink::State::online());
    EXPECT_TRUE(keyStore->data.has_value());
    // One step for the disconnect and none for the late answer.
    EXPECT_EQ(generation(), g + 1);
    EXPECT_EQ(admittedCount(), 0u);
}

// The relay answer comes back after a disconnect: no second request is made without relay.
TEST_F(CloudLinkTest, ARelayRefusalAfterADisconnectAsksNoMore) {
    account->setStanding([this](const AccountCall& call) -> std::optional<Outcome> {
        // ICE calls stay unanswered, which lets the disconnect fall between the relay request and
        // its answer.
        if (call.kind == "ice") return std::nullopt;
        return standingAnswer(call);
    });
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto session = sessionNumber(1);
    transport->serverSends(CloudEnvelope::open(session, std::nullopt, peerA).jsonString());
    auto relayed = account->waitingCalls("ice", 1);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(relayed[0]->relay);
    mainThread.await(link->disconnect(false));
    // In a live link this 503 would lead to a second request without relay, as in the table of
    // outcomes; here the admission is cancelled first.
    relayed[0]->fail(AccountClientError::http(503, "unavailable"));
    EXPECT_TRUE(waitUntil([&] { return logged("was not admitted: cancelled"); }));
    EXPECT_EQ(account->calls("ice").size(), 1u);
    EXPECT_EQ(admittedCount(), 0u);
}

TEST_F(CloudLinkTest, ICERenewalEndsOnlyItsOwnSession) {
    // The standing answer is changed between the two openings: the first session gets an expiry
    // and a renewal after 30 seconds.
    iceAnswer.expiresAt = start + 100s;
    iceAnswer.renewAfterSeconds = 30;
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto renewed = open(sessionNumber(1));
    // Without an expiry no renewal is planned, even though renewAfterSeconds is still 30, so there
    // is one renewal task for two sessions.
    iceAnswer.expiresAt.reset();
    auto kept = open(sessionNumber(2), peerB);
    ASSERT_TRUE(renewed && kept);
    EXPECT_EQ(onMain([&] { return link->iceRenewalTaskCount(); }), 1u);

    ASSERT_TRUE(sleeper.waitForSleep(30s));
    sleeper.advance(30s);
    EXPECT_TRUE(waitUntil([&] { return sentBye(sessionNumber(1), "ice_renewal"); }));
    // The finished task must also leave the table, or the count would grow with each renewed
    // session.
    EXPECT_TRUE(waitUntil([&] { return onMain([&] { return link->iceRenewalTaskCount(); }) == 0; }));
    EXPECT_FALSE(isOpen(renewed));
    EXPECT_TRUE(isOpen(kept));
    EXPECT_EQ(channelSessions(), std::vector<std::string>{sessionNumber(2)});
    EXPECT_EQ(leaseCount(), 1u);
    EXPECT_FALSE(sentBye(sessionNumber(2)));
}

// The server may open a new session under the identifier of one that ended: the new channel
// keeps its lease and its place when the old one is pruned, and is revoked at sign-out.
TEST_F(CloudLinkTest, TablesAreKeyedByTheChannelNotTheSessionIdentifier) {
    storeSession(storedSession());
    makeLink();
    connectOnline();
    auto session = sessionNumber(1);
    auto old = open(session);
    ASSERT_TRUE(old);
    transport->serverSends(CloudEnvelope::close(session, "peer_gone").jsonString());
    ASSERT_TRUE(waitUntil([&] { return !isOpen(old); }));
    auto reopened = open(session);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, old);
    // The closed channel keeps its lease until it is pruned, so both count. Keyed by the session
    // identifier, the second lease would have replaced the first and the count would be 1.
    EXPECT_EQ(leaseCount(), 2u);

    // Pruning removes the old channel's entries while an open channel has the same identifier;
    // keyed by identifier, this would drop the live one's lease.
    mainThread.await(link->pruneClosedChannels(generation()));
    EXPECT_EQ(onMain([&] { return link->cloudChannels(); }), std::vector<CloudLink::Channel>{reopened});
    EXPECT_EQ(onMain([&] { return link->authorizationLeases().count(reopened); }), 1u);
    EXPECT_EQ(leaseCount(), 1u);

    mainThread.await(link->signOut());
    // Sign-out can revoke only the channels still in the table, so this shows that the reopened
    // one kept its place.
    EXPECT_TRUE(reopened->authorizationWasRevoked());
    EXPECT_FALSE(isOpen(reopened));
}

}  // namespace
}  // namespace velto::host::cloudtest
