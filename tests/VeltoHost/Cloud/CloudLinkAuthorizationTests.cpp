// The admitted sessions' leases: the deadline check, revalidation passes and their timing.
#include "CloudLinkFixture.h"

namespace velto::host::cloudtest {
namespace {

// Passes and deadline checks run on the link's own loop, while the test thread holds the account's
// answers back and moves the dates. That lets a test stop between a question and its answer.
class CloudLinkAuthorizationTest : public CloudLinkTest {
protected:
    // Online with `count` admitted sessions, each confirmed now.
    std::vector<CloudLink::Channel> admitSessions(int count) {
        // The session has to be in the key store before connectOnline, because the link connects
        // with what it finds there.
        storeSession(storedSession());
        makeLink();
        connectOnline();
        std::vector<CloudLink::Channel> channels;
        // Odd numbers come from peerA and even ones from peerB, so of three sessions only the
        // second is peerB's. Answers must not be held here, or open() would give no channel.
        for (int i = 1; i <= count; ++i) channels.push_back(open(sessionNumber(i), i % 2 ? peerA : peerB));
        return channels;
    }
    bool deadline() { return mainThread.await(link->checkAuthorizationDeadline(generation())); }
    // Runs a revalidation pass on the main thread without waiting for it.
    std::shared_ptr<std::atomic<bool>> startRevalidation() {
        // The flag is shared with the completion handler, which may run after the caller has
        // returned. It is set whether the pass ended normally or threw, so a test still has to
        // check the outcome itself.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto g = generation();
        asio::co_spawn(mainThread.executor(), link->revalidateAuthorizations("token-1", g),
                       [done](std::exception_ptr) { *done = true; });
        return done;
    }
    std::vector<CloudAuthorizationLease::State> leaseStates() {
        return onMain([&] { return link->leaseStates(); });
    }
};

TEST_F(CloudLinkAuthorizationTest, LeaseDeadlines) {
    auto channels = admitSessions(1);
    ASSERT_EQ(channels.size(), 1u);
    const auto g = generation();

    // The lease was confirmed at admission and warns from 300 s on: 299 s leaves the link online,
    // and one more second brings the warning. The check still answers false then, since a warning
    // ends no session.
    advanceDates(299s);
    EXPECT_FALSE(deadline());
    EXPECT_EQ(state(), CloudLink::State::online());

    advanceDates(1s);
    EXPECT_FALSE(deadline());
    EXPECT_EQ(status(), std::string("Account: signed in \u00b7 offline (") + CloudLink::authorizationWarningReason + ")");

    // Confirmed again: the next check takes the warning back while the link is connected.
    mainThread.await(link->revalidateAuthorizations("token-1", g));
    EXPECT_FALSE(deadline());
    EXPECT_EQ(state(), CloudLink::State::online());

    // 30 minutes without a confirmation end every session and reconnect.
    holdAuthorizations = true;
    // Counted from the confirmation above, which came 300 s after admission. The check therefore
    // falls 2100 s after admission but exactly 1800 s after the last confirmation.
    advanceDates(1800s);
    EXPECT_TRUE(deadline());
    EXPECT_EQ(generation(), g + 2);
    EXPECT_TRUE(channels[0]->authorizationWasRevoked());
    EXPECT_FALSE(isOpen(channels[0]));
    EXPECT_EQ(leaseCount(), 0u);
    EXPECT_EQ(state(), CloudLink::State::connecting());
    // The first attempt was the one connectOnline accepted, so a second one proves that the link
    // is reconnecting.
    EXPECT_TRUE(connector->waitForAttempts(2));
}

TEST_F(CloudLinkAuthorizationTest, ANeverConfirmedLeaseNeverEndsTheLink) {
    // A lease that was never confirmed has no moment to count from, so even an hour later it is
    // fresh and not in warning.
    CloudAuthorizationLease lease;
    EXPECT_EQ(lease.state(start + 3600s), CloudAuthorizationLease::State::fresh);
    auto channels = admitSessions(1);
    advanceDates(60s);
    EXPECT_FALSE(deadline());
    EXPECT_EQ(leaseStates(), std::vector{CloudAuthorizationLease::State::active});
}

// Three checks run at once; the first answer is a 401: the account is signed out and the two
// later answers are not recorded.
TEST_F(CloudLinkAuthorizationTest, RevalidationWhoseFirstAnswerIs401SignsOut) {
    auto channels = admitSessions(3);
    holdAuthorizations = true;
    advanceDates(100s);
    auto done = startRevalidation();
    auto waiting = account->waitingCalls("authorization", 3);
    ASSERT_EQ(waiting.size(), 3u);
    std::vector<std::string> asked;
    for (auto& call : waiting) asked.push_back(call->session);
    EXPECT_EQ(asked, (std::vector<std::string>{sessionNumber(1), sessionNumber(2), sessionNumber(3)}));
    EXPECT_EQ(waiting[1]->peer, peerB);

    // The second question is answered first, to show that the order of the answers decides and not
    // the order of the questions.
    waiting[1]->fail(AccountClientError::http(401, "expired"));
    // The pass has to end while two of its questions are still open. If it waited for all three,
    // this would run into the time limit.
    ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    // One late answer allows its session and the other refuses it. Neither may change the
    // signed-out state that the 401 left.
    waiting[0]->reply(CloudAuthorizationResponse{true, now() + 10min, 60});
    waiting[2]->reply(CloudAuthorizationResponse{false, now() + 10min, 60});
    EXPECT_EQ(state(), CloudLink::State::signedOutByServer());
    EXPECT_FALSE(keyStore->data.has_value());
    // The fixture starts with "unset", so an empty value here shows that the link published the
    // loss of the account.
    EXPECT_EQ(onMain([&] { return publishedAccount; }), std::nullopt);
    for (auto& channel : channels) EXPECT_TRUE(channel->authorizationWasRevoked());
    EXPECT_EQ(leaseCount(), 0u);
}

TEST_F(CloudLinkAuthorizationTest, RevalidationAnswers) {
    struct Row {
        const char* name;
        std::function<void(AccountCall&, CloudLinkTest&)> answer;
        bool linkEnded;
        CloudAuthorizationLease::State leaseAfter;
    };
    // Only an explicit refusal ends the link. A 500 or an unreachable server says nothing about
    // the session, so its lease merely goes unconfirmed and ages into the warning.
    const std::vector<Row> rows = {
        {"confirmed", [](AccountCall& c, CloudLinkTest& t) { c.reply(CloudAuthorizationResponse{true, t.now() + 10min, 60}); },
         false, CloudAuthorizationLease::State::active},
        {"server error", [](AccountCall& c, CloudLinkTest&) { c.fail(AccountClientError::http(500, "boom")); }, false,
         CloudAuthorizationLease::State::warning},
        {"unreachable", [](AccountCall& c, CloudLinkTest&) { c.fail(std::runtime_error("no route")); }, false,
         CloudAuthorizationLease::State::warning},
        {"denied", [](AccountCall& c, CloudLinkTest&) { c.fail(AccountClientError::http(403, "revoked")); }, true,
         CloudAuthorizationLease::State::denied},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Admission asks the account server too, so answers flow while the sessions open and are
        // held only for the pass under test.
        holdAuthorizations = false;
        auto channels = admitSessions(2);
        const auto g = generation();
        holdAuthorizations = true;
        // Exactly the warning age: a session confirmed by this pass reads active again, while one
        // left unconfirmed reads warning.
        advanceDates(300s);
        auto done = startRevalidation();
        auto waiting = account->waitingCalls("authorization", 2);
        ASSERT_EQ(waiting.size(), 2u);
        // Only the second session's answer differs; the first is confirmed.
        waiting[0]->reply(CloudAuthorizationResponse{true, now() + 10min, 60});
        row.answer(*waiting[1], *this);
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
        if (row.linkEnded) {
            // One denied session ends all of them, and the link comes back.
            EXPECT_EQ(generation(), g + 2);
            for (auto& channel : channels) EXPECT_TRUE(channel->authorizationWasRevoked());
            EXPECT_EQ(state(), CloudLink::State::connecting());
        } else {
            EXPECT_EQ(generation(), g);
            auto states = onMain([&] {
                return std::vector{link->authorizationLeases().at(channels[0]).state(now()),
                                   link->authorizationLeases().at(channels[1]).state(now())};
            });
            EXPECT_EQ(states, (std::vector{CloudAuthorizationLease::State::active, row.leaseAfter}));
            for (auto& channel : channels) EXPECT_FALSE(channel->authorizationWasRevoked());
        }
        // Each row builds a new link on the same fixture, so the old one is disconnected first.
        // The dates keep adding up over the rows, which is harmless because storedSession counts
        // its lifetime from the current date.
        mainThread.await(link->disconnect(false));
    }
}

TEST_F(CloudLinkAuthorizationTest, PruningDropsClosedChannelsWithTheirLeases) {
    auto channels = admitSessions(3);
    // Nothing closed: nothing changes.
    mainThread.await(link->pruneClosedChannels(generation()));
    EXPECT_EQ(channelSessions().size(), 3u);
    EXPECT_EQ(leaseCount(), 3u);

    // The channel is closed on the client loop, behind the link's back. The link's list and its
    // leases follow only when the pruning below runs.
    clientLoop.await(channels[1]->close());
    mainThread.await(link->pruneClosedChannels(generation()));
    EXPECT_EQ(channelSessions(), (std::vector<std::string>{sessionNumber(1), sessionNumber(3)}));
    EXPECT_EQ(leaseCount(), 2u);
    // The closed session is not asked about again.
    holdAuthorizations = true;
    auto done = startRevalidation();
    auto waiting = account->waitingCalls("authorization", 2);
    ASSERT_EQ(waiting.size(), 2u);
    // Were the closed session still asked about, it would stand between these two and take the
    // second place.
    EXPECT_EQ(waiting[0]->session, sessionNumber(1));
    EXPECT_EQ(waiting[1]->session, sessionNumber(3));
    for (auto& call : waiting) call->reply(CloudAuthorizationResponse{true, now() + 10min, 60});
    EXPECT_TRUE(waitUntil([&] { return done->load(); }));
}

TEST_F(CloudLinkAuthorizationTest, PassesStartAMinuteApartAndAnOverlongOneIsFollowedAtOnce) {
    auto channels = admitSessions(1);
    holdAuthorizations = true;
    // Waiting for the sleep first makes sure that the pass loop is already asleep when its sleeper
    // is advanced.
    ASSERT_TRUE(authorizationSleeper.waitForSleep(60s));
    authorizationSleeper.advance(60s);
    auto first = account->waitingCalls("authorization", 1);
    ASSERT_EQ(first.size(), 1u);
    // A pass that took 20 s waits the other 40.
    clock.advance(20s);
    first[0]->reply(CloudAuthorizationResponse{true, now() + 10min, 60});
    ASSERT_TRUE(authorizationSleeper.waitForSleep(40s));
    authorizationSleeper.advance(40s);

    auto second = account->waitingCalls("authorization", 1);
    ASSERT_EQ(second.size(), 1u);
    // At 70 s the pass has outlasted the whole minute and nothing is left to wait, so the next
    // sleep is the minimum of 1 ms.
    clock.advance(70s);
    second[0]->reply(CloudAuthorizationResponse{true, now() + 10min, 60});
    EXPECT_TRUE(authorizationSleeper.waitForSleep(1ms));
}

}  // namespace
}  // namespace velto::host::cloudtest
