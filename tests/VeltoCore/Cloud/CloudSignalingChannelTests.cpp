/*
 * Exercises a signalling channel on its own, with a recording double in place of the link it
 * reports to. A test builds a fresh ChannelFixture, awaits the channel's coroutines on its loop,
 * and then compares three views: the error the call threw, what the router recorded, and how the
 * channel's incoming stream ended. errorText and drain turn errors and stream endings into short
 * strings, so that expectations can sit in tables as plain text. The router's records build up
 * over a fixture's life, so a test that first brings the channel into some state has to count from
 * what was already there.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "VeltoCore/Cloud/CloudEnvelope.h"
#include "VeltoCore/Cloud/CloudSignalingChannel.h"
#include "VeltoCore/Cloud/CloudSignalingError.h"
#include "support/EngineLoop.h"

namespace velto {
namespace {

namespace asio = boost::asio;

const DeviceID channelPeer = *DeviceID::make("0123456789abcdef0123456789abcdef");
const std::string channelSession = "6f1c2f8e-3b9a-4c1e-9d2a-0b7e5c4d3a21";

// Records what a channel asks of its link.
class RecordingRouter final : public CloudSessionRouter {
public:
    // Keeps the session, peer and payload exactly as the channel passed them, so the tests can see
    // what form the channel gave them.
    asio::awaitable<void> sendSignal(std::string sessionID, DeviceID to, SignalingMessage payload) override {
        std::lock_guard lock(mutex_);
        signals.push_back({sessionID, to, payload});
        co_return;
    }
    asio::awaitable<void> sessionClosed(std::string sessionID, std::string reason) override {
        {
            // The inner scope releases the mutex before notify_all, so a woken waitForClosed can
            // take it at once.
            std::lock_guard lock(mutex_);
            closed.push_back(sessionID + " " + reason);
        }
        changed_.notify_all();
        co_return;
    }
    std::vector<std::string> closedReasons() {
        std::lock_guard lock(mutex_);
        return closed;
    }
    // The predicate makes a report that came before the wait count as well. The result is false if
    // fewer than `count` reports have arrived after 20 seconds, so a missing report fails the test
    // rather than hanging it.
    bool waitForClosed(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return closed.size() >= count; });
    }
    struct Signal {
        std::string channelSession;
        DeviceID to;
        SignalingMessage payload;
    };
    std::vector<Signal> signals;
    // Session and reason joined by one space, in order of arrival. Expected values are built the
    // same way, for example channelSession + " disconnect".
    std::vector<std::string> closed;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs the call and names its outcome: "ok" if nothing was thrown, otherwise the error's case,
// followed by its text for rejected and closed. A rejection with the text "forbidden" becomes
// "rejected forbidden". The handler for CloudSignalingError comes first so that its case is not
// lost in the general one.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudSignalingError& error) {
        switch (error.errorCase()) {
            case CloudSignalingError::Case::rejected: return "rejected " + error.text();
            case CloudSignalingError::Case::closed: return "closed " + error.text();
            case CloudSignalingError::Case::overflow: return "overflow";
            default: return "other signalling error";
        }
    } catch (const std::exception& error) {
        return std::string("exception ") + error.what();
    }
    return "ok";
}

struct ChannelFixture {
    EngineLoop loop;
    std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
    // The session is given in upper case on purpose: channelSession is the same ID in lower case,
    // so a comparison with it also checks that the channel converts it.
    std::shared_ptr<CloudSignalingChannel> channel = CloudSignalingChannel::make(
        loop.executor(), "6F1C2F8E-3B9A-4C1E-9D2A-0B7E5C4D3A21", channelPeer, router);

    // Everything the reader got until the end, and how it ended.
    std::pair<std::vector<SignalingMessage>, std::string> drain() {
        // Reading takes the messages out of the stream, so a second drain would not return them
        // again. Three endings are told apart: "open" when the stream may still deliver,
        // "finished" when it ended without an error, and otherwise the stored failure, rethrown so
        // that errorText can name it.
        std::vector<SignalingMessage> messages;
        while (auto message = channel->incoming().tryNext()) messages.push_back(*message);
        if (!channel->incoming().isDrained()) return {messages, "open"};
        auto failure = channel->incoming().failure();
        return {messages, failure ? errorText([&] { std::rethrow_exception(failure); }) : "finished"};
    }
};

enum class ChannelState { open, established, detached, closed };

// Detached is reached by way of established, because detaching is refused before markEstablished.
// The function returns void because ASSERT_TRUE needs that; a failed assertion leaves only this
// function.
void prepare(ChannelFixture& f, ChannelState setup) {
    if (setup == ChannelState::established || setup == ChannelState::detached) f.channel->markEstablished();
    if (setup == ChannelState::detached) {
        ASSERT_TRUE(f.loop.await(f.channel->detachEstablishedSession()));
    }
    if (setup == ChannelState::closed) f.loop.await(f.channel->close());
}

// One row per operation and state: what it throws, how the reader's stream stands, what the
// router heard (beyond what preparing the state told it), and the revocation flag.
TEST(CloudSignalingChannel, OperationsByState) {
    const auto bye = SignalingMessage::bye("x");
    struct Row {
        const char* operation;
        ChannelState setup;
        std::function<void(ChannelFixture&)> call;
        std::string thrown;
        std::string stream;
        std::vector<std::string> routerHeard;
        bool revoked = false;
        std::size_t signalsSent = 0;
    };
    auto start = [](ChannelFixture& f) { f.loop.await(f.channel->start()); };
    auto send = [&](ChannelFixture& f) { f.loop.await(f.channel->send(bye)); };
    auto deliver = [&](ChannelFixture& f) { f.loop.await(f.channel->deliver(bye)); };
    auto close = [](ChannelFixture& f) { f.loop.await(f.channel->close()); };
    auto revoke = [](ChannelFixture& f) { f.loop.await(f.channel->revokeAuthorization()); };
    auto failForbidden = [](ChannelFixture& f) {
        f.loop.await(f.channel->fail(std::make_exception_ptr(CloudSignalingError::rejected("forbidden"))));
    };
    auto remoteRevoked = [](ChannelFixture& f) { f.loop.await(f.channel->remoteClosed("account_deleted")); };
    const std::string disconnect = channelSession + " disconnect";
    const std::string revokedReason = channelSession + " authorization_revoked";
    // Some rows differ in ways that are easy to miss. Detaching blocks send but leaves start,
    // deliver and the stream working. A second close tells the router nothing more. fail and
    // remoteClosed end the channel without any report to the router, and a revocation still sets
    // the flag on a channel that is already closed, while its stream stays "finished".
    const std::vector<Row> rows = {
        {"start", ChannelState::open, start, "ok", "open", {}},
        {"start", ChannelState::detached, start, "ok", "open", {}},
        {"start", ChannelState::closed, start, "closed channel is closed", "finished", {}},
        {"send", ChannelState::open, send, "ok", "open", {}, false, 1},
        {"send", ChannelState::established, send, "ok", "open", {}, false, 1},
        {"send", ChannelState::detached, send, "closed fresh negotiation required", "open", {}},
        {"send", ChannelState::closed, send, "closed channel is closed", "finished", {}},
        {"deliver", ChannelState::open, deliver, "ok", "open", {}},
        {"deliver", ChannelState::detached, deliver, "ok", "open", {}},
        {"deliver", ChannelState::closed, deliver, "ok", "finished", {}},
        {"close", ChannelState::open, close, "ok", "finished", {disconnect}},
        {"close", ChannelState::detached, close, "ok", "finished", {disconnect}},
        {"close", ChannelState::closed, close, "ok", "finished", {}},
        {"revoke", ChannelState::open, revoke, "ok", "finished", {revokedReason}, true},
        {"revoke", ChannelState::detached, revoke, "ok", "finished", {revokedReason}, true},
        {"revoke", ChannelState::closed, revoke, "ok", "finished", {}, true},
        {"fail forbidden", ChannelState::open, failForbidden, "ok", "rejected forbidden", {}, true},
        {"fail forbidden", ChannelState::closed, failForbidden, "ok", "finished", {}, true},
        {"remote account_deleted", ChannelState::open, remoteRevoked, "ok", "finished", {}, true},
        {"remote account_deleted", ChannelState::closed, remoteRevoked, "ok", "finished", {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " in state " + std::to_string(int(row.setup)));
        ChannelFixture f;
        prepare(f, row.setup);
        // Taken after prepare, so that the "disconnect" which closing the channel there reports is
        // not counted against the row.
        const auto heardBefore = f.router->closedReasons().size();
        EXPECT_EQ(errorText([&] { row.call(f); }), row.thrown);
        if (!row.routerHeard.empty()) {
            // The report need not have arrived when the call returns, so rows that expect one wait
            // for it. Closing an open channel starts from 0 and waits for 1.
            ASSERT_TRUE(f.router->waitForClosed(heardBefore + row.routerHeard.size()));
        }
        auto heard = f.router->closedReasons();
        EXPECT_EQ(std::vector<std::string>(heard.begin() + std::ptrdiff_t(heardBefore), heard.end()), row.routerHeard);
        EXPECT_EQ(f.drain().second, row.stream);
        EXPECT_EQ(f.channel->authorizationWasRevoked(), row.revoked);
        EXPECT_EQ(f.router->signals.size(), row.signalsSent);
        if (row.signalsSent) {
            EXPECT_EQ(f.router->signals[0].channelSession, channelSession);
            EXPECT_EQ(f.router->signals[0].to, channelPeer);
        }
    }
}

// Codes passed through fail and reasons passed to remoteClosed are judged separately.
// "peer_authorization" revokes as a code but not as a reason, and "account_deleted" the other way
// round, so merging the two lists would break rows here.
TEST(CloudSignalingChannel, RevocationCodesAndReasonsDiffer) {
    struct Row {
        bool viaFail;
        const char* text;
        bool revoked;
    };
    const Row rows[] = {{true, "peer_authorization", true},  {false, "peer_authorization", false},
                        {false, "account_deleted", true},    {true, "account_deleted", false},
                        {true, "unauthorized", true},        {false, "unauthorized", false},
                        {true, "unavailable", false},        {false, "authorization_expired", true}};
    for (const auto& row : rows) {
        ChannelFixture f;
        if (row.viaFail) {
            f.loop.await(f.channel->fail(std::make_exception_ptr(CloudSignalingError::rejected(row.text))));
        } else {
            f.loop.await(f.channel->remoteClosed(row.text));
        }
        EXPECT_EQ(f.channel->authorizationWasRevoked(), row.revoked) << row.viaFail << " " << row.text;
    }
}

// The later "closed" failure must not replace the rejection: start and send go on throwing
// "rejected forbidden", where a channel ended by plain close throws "closed channel is closed".
TEST(CloudSignalingChannel, TheFirstFailureStaysRecorded) {
    ChannelFixture f;
    f.loop.await(f.channel->fail(std::make_exception_ptr(CloudSignalingError::rejected("forbidden"))));
    f.loop.await(f.channel->fail(std::make_exception_ptr(CloudSignalingError::closed("transport disconnected"))));
    EXPECT_EQ(f.loop.await(f.channel->rejectionCode()), "forbidden");
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->start()); }), "rejected forbidden");
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->send(SignalingMessage::bye("x"))); }), "rejected forbidden");
    EXPECT_FALSE(f.loop.await(f.channel->isOpen()));
}

// Detaching gives false before markEstablished and after close. Repeating it on a detached channel
// still gives true, and the channel stays open throughout.
TEST(CloudSignalingChannel, DetachingNeedsAnEstablishedOpenSession) {
    ChannelFixture f;
    EXPECT_FALSE(f.loop.await(f.channel->detachEstablishedSession()));
    f.channel->markEstablished();
    EXPECT_TRUE(f.loop.await(f.channel->detachEstablishedSession()));
    EXPECT_TRUE(f.loop.await(f.channel->detachEstablishedSession()));
    EXPECT_TRUE(f.loop.await(f.channel->isOpen()));
    f.loop.await(f.channel->close());
    EXPECT_FALSE(f.loop.await(f.channel->detachEstablishedSession()));
}

TEST(CloudSignalingChannel, TheSixtyFifthUnreadMessageOverflows) {
    ChannelFixture f;
    for (int i = 0; i < 64; ++i) f.loop.await(f.channel->deliver(SignalingMessage::bye(std::to_string(i))));
    // Messages "0" to "63" fill the 64 places. This one is refused and ends the channel, but the
    // reader still gets the earlier 64 before the stream fails with the overflow.
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->deliver(SignalingMessage::bye("65"))); }), "overflow");
    // Read without a wait, so the router must have been told by the time deliver throws.
    EXPECT_EQ(f.router->closedReasons(), std::vector<std::string>{channelSession + " overflow"});
    auto [messages, end] = f.drain();
    ASSERT_EQ(messages.size(), 64u);
    EXPECT_EQ(messages.back(), SignalingMessage::bye("63"));
    EXPECT_EQ(end, "overflow");
    // Closed, with nothing recorded as its failure.
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->start()); }), "closed channel is closed");
}

TEST(CloudSignalingChannel, AnOversizedSignalFailsAndTheChannelStaysOpen) {
    ChannelFixture f;
    // The encoded size with an empty reason. Each 'r' adds one byte, so ofSize pads by the
    // difference: if the empty envelope took 150 bytes, a size of 65537 would need 65387 letters.
    // The assertion below confirms this sum before the limit is tested.
    const auto empty =
        CloudEnvelope::signal(channelSession, channelPeer, std::nullopt, SignalingMessage::bye(""))
            .encoded()
            .size();
    auto ofSize = [&](std::size_t size) { return SignalingMessage::bye(std::string(size - empty, 'r')); };
    ASSERT_EQ(
        CloudEnvelope::signal(channelSession, channelPeer, std::nullopt, ofSize(65537)).encoded().size(),
        65537u);
    // The limit is inclusive: 65537 bytes are refused before the router sees them, and 65536 go
    // through. Unlike an overflow on delivery, this one leaves the channel usable.
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->send(ofSize(65537))); }), "overflow");
    EXPECT_TRUE(f.router->signals.empty());
    EXPECT_TRUE(f.loop.await(f.channel->isOpen()));
    EXPECT_EQ(errorText([&] { f.loop.await(f.channel->send(ofSize(65536))); }), "ok");
    EXPECT_EQ(f.router->signals.size(), 1u);
}

TEST(CloudSignalingChannel, CancellingTheReaderTellsTheRouterOnce) {
    ChannelFixture f;
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    // The reader is spawned and the signal emitted on the loop's executor, since a cancellation
    // signal must not be emitted while its slot is in use on another thread. The emit is posted
    // separately, to be queued after the spawn.
    asio::post(f.loop.executor(), [&] {
        asio::co_spawn(
            f.loop.executor(),
            [&]() -> asio::awaitable<void> {
                while (co_await f.channel->incoming().next(asio::use_awaitable)) {
                }
            },
            asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
        asio::post(f.loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // A delivery that meets the ended stream first does not tell the router again.
    f.loop.await(f.channel->deliver(SignalingMessage::bye("late")));
    ASSERT_TRUE(f.router->waitForClosed(1));
    f.loop.await(f.channel->close());
    // The cancelled read, the late delivery and the close could each report the end; exactly one
    // entry may remain.
    EXPECT_EQ(f.router->closedReasons(), std::vector<std::string>{channelSession + " disconnect"});
    EXPECT_FALSE(f.loop.await(f.channel->isOpen()));
}

TEST(CloudSignalingChannel, HoldsItsSessionInLowerCase) {
    ChannelFixture f;
    EXPECT_EQ(f.channel->session(), channelSession);
    f.loop.await(f.channel->send(SignalingMessage::bye("x")));
    ASSERT_EQ(f.router->signals.size(), 1u);
    EXPECT_EQ(f.router->signals[0].channelSession, channelSession);
}

}  // namespace
}  // namespace velto
