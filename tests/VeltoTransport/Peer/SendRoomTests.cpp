// A host that sends faster than its client reads: the buffer limit, and waiting for room. The
// client's network thread is held while the host fills its buffer, so the buffer fills
// whatever the machine's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "VeltoTransport/Peer/PeerConnectionFactories.h"
#include "VeltoTransport/Peer/WebRTCPeerEngine.h"
#include "../LoopbackPeers.h"

namespace velto::transport {
namespace {

// Holds the offering side's network thread until released (at the latest when destroyed): the
// client then neither reads nor acknowledges what the host sends.
class HeldClientNetwork {
public:
    HeldClientNetwork() {
        std::promise<void> holding;
        auto held = holding.get_future();
        PeerConnectionFactories::offererNetworkThread().PostTask(
            [holding = std::move(holding), released = released_.get_future().share()]() mutable {
                holding.set_value();
                // Bounded, so a failed test cannot leave the engine stuck.
                released.wait_for(std::chrono::seconds(60));
            });
        if (held.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("network thread not held");
    }
    ~HeldClientNetwork() { release(); }

    void release() {
        if (!isReleased_) released_.set_value();
        isReleased_ = true;
    }

private:
    std::promise<void> released_;
    bool isReleased_ = false;
};

std::size_t messagesOn(const std::vector<WebRTCPeerEvent>& events, const std::string& label) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) {
        auto message = e.template as<WebRTCPeerEvent::Message>();
        return message && message->label == label;
    });
}

TEST_F(WebRTCPeerTest, aFullBufferRefusesSendsAndAWaiterIsWokenOnceTheClientReadsAgain) {
    host = makePeer(WebRTCPeer::Role::answerer);
    client = makePeer(WebRTCPeer::Role::offerer);
    negotiate();
    ASSERT_TRUE(hostEvents->waitForOpenChannels(4));
    const Bytes chunk(WebRTCPeer::maxMessageBytes, 0x5a);

    // Room at once needs no time at all; the checks of `send` apply.
    EXPECT_TRUE(loop.await(host->waitForSendRoom("files", chunk.size(), 0ms)));
    auto errorOf = [&](asio::awaitable<bool> waiting) -> std::optional<WebRTCPeerError> {
        try {
            loop.await(std::move(waiting));
        } catch (const WebRTCPeerError& error) {
            return error;
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorOf(host->waitForSendRoom("telemetry", 1, 1s)), WebRTCPeerError::channelNotOpen("telemetry"));
    EXPECT_EQ(errorOf(host->waitForSendRoom("files", WebRTCPeer::maxMessageBytes + 1, 1s)),
              WebRTCPeerError::messageTooLarge("files", WebRTCPeer::maxMessageBytes + 1));

    // Sends until the first refusal; 256 messages would be 16 MiB.
    auto fill = [](std::shared_ptr<WebRTCPeer> peer, Bytes chunk) -> asio::awaitable<std::size_t> {
        for (std::size_t sent = 0; sent < 256; ++sent) {
            try {
                co_await peer->send(chunk, "files");
            } catch (const WebRTCPeerError& error) {
                if (error != WebRTCPeerError::sendFailed("files")) throw;
                co_return sent;
            }
        }
        co_return 256;
    };
    std::size_t accepted = 0;
    {
        HeldClientNetwork held;
        accepted = loop.await(fill(host, chunk));
        ASSERT_LT(accepted, 256u);
        EXPECT_GE(accepted * chunk.size() + chunk.size(), WebRTCPeer::sendHighWaterMark);
        // Nothing drains while the client is held.
        EXPECT_FALSE(loop.await(host->waitForSendRoom("files", chunk.size(), 50ms)));

        // A waiter that is waiting when the client reads again is woken by the draining buffer,
        // long before its own time-out.
        auto waiting = asio::co_spawn(loop.executor(), host->waitForSendRoom("files", chunk.size(), 120s), asio::use_future);
        auto& waiters = *host->engine().sendRoomWaiting;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (waiters.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_GT(waiters.load(), 0);
        held.release();
        ASSERT_EQ(waiting.wait_for(deadline), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }

    // Pacing itself on the wait, a sender gets every further message through; the refusal was
    // the sender's, not a failure of the peer.
    auto paced = [](std::shared_ptr<WebRTCPeer> peer, Bytes chunk, int count) -> asio::awaitable<void> {
        for (int sent = 0; sent < count;) {
            if (!co_await peer->waitForSendRoom("files", chunk.size(), 20s)) throw std::runtime_error("no room");
            try {
                co_await peer->send(chunk, "files");
                ++sent;
            } catch (const WebRTCPeerError& error) {
                if (error != WebRTCPeerError::sendFailed("files")) throw;
            }
        }
    };
    loop.await(paced(host, chunk, 32), 60s);
    const auto total = accepted + 32;
    EXPECT_TRUE(clientEvents->waitFor([total](const auto& events, bool) { return messagesOn(events, "files") >= total; }));
    EXPECT_EQ(messagesOn(clientEvents->snapshot(), "files"), total);
    for (const auto& event : hostEvents->snapshot()) {
        auto state = event.as<WebRTCPeerEvent::ConnectionState>();
        EXPECT_FALSE(state && state->state == WebRTCPeerConnectionState::failed);
    }

    loop.await(host->close());
    EXPECT_EQ(errorOf(host->waitForSendRoom("files", 1, 1s)), WebRTCPeerError::closed());
}

}  // namespace
}  // namespace velto::transport
