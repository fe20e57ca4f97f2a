/*
 * Checks a pair of connected in-memory signaling ends: what one sends, the other reads from its
 * incoming stream in the same order. Closing, failing or overfilling the channel ends the streams,
 * but messages already buffered are still delivered first. A failure is then left on the stream,
 * while a plain close leaves none.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Session/InMemorySignalingChannel.h"

namespace velto {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on a private io_context, so the tests can stay synchronous. An
// exception thrown inside it comes out of future.get(), which is what the EXPECT_THROW lines rely
// on.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return future.get();
}

TEST(InMemorySignalingChannel, CarriesMessagesBothWaysInOrderUntilEitherEndCloses) {
    auto [host, client] = InMemorySignalingChannel::makePair();
    run(host->start());
    EXPECT_EQ(host->startCount(), 1);
    run(client->send(SignalingMessage::bye("one")));
    run(client->send(SignalingMessage::bye("two")));
    run(host->send(SignalingMessage::bye("back")));
    EXPECT_EQ(host->incoming().waitNext(), SignalingMessage::bye("one"));
    EXPECT_EQ(host->incoming().waitNext(), SignalingMessage::bye("two"));
    EXPECT_EQ(client->incoming().waitNext(), SignalingMessage::bye("back"));

    run(client->send(SignalingMessage::bye("last")));
    run(client->close());
    // A second close must do nothing; an exception from it would surface through run.
    run(client->close());
    EXPECT_TRUE(host->isClosed());
    // What was sent before the close still arrives, then both streams end without an error.
    EXPECT_EQ(host->incoming().waitNext(), SignalingMessage::bye("last"));
    EXPECT_EQ(host->incoming().waitNext(), std::nullopt);
    EXPECT_EQ(client->incoming().waitNext(), std::nullopt);
    EXPECT_FALSE(host->incoming().failure());
    EXPECT_THROW(run(host->send(SignalingMessage::bye("late"))), std::runtime_error);
    EXPECT_THROW(run(host->start()), std::runtime_error);
}

TEST(InMemorySignalingChannel, ABrokenChannelEndsBothStreamsWithTheError) {
    auto [host, client] = InMemorySignalingChannel::makePair();
    run(client->send(SignalingMessage::bye("before")));
    client->fail(std::make_exception_ptr(std::runtime_error("reset by peer")));
    EXPECT_EQ(host->incoming().waitNext(), SignalingMessage::bye("before"));
    EXPECT_EQ(host->incoming().waitNext(), std::nullopt);
    ASSERT_TRUE(host->incoming().failure());
    ASSERT_TRUE(client->incoming().failure());
}

// Nobody reads while the buffer fills. The send beyond the limit throws and closes the channel,
// yet the reader still gets every message that fitted, then the failure.
TEST(InMemorySignalingChannel, AReaderTooFarBehindBreaksTheChannel) {
    auto [host, client] = InMemorySignalingChannel::makePair();
    for (std::size_t i = 0; i < InMemorySignalingChannel::maxBufferedMessages; ++i) {
        run(client->send(SignalingMessage::bye(std::to_string(i))));
    }
    EXPECT_THROW(run(client->send(SignalingMessage::bye("one too many"))), std::runtime_error);
    EXPECT_TRUE(host->isClosed());
    std::size_t delivered = 0;
    while (host->incoming().waitNext()) ++delivered;
    EXPECT_EQ(delivered, InMemorySignalingChannel::maxBufferedMessages);
    EXPECT_TRUE(host->incoming().failure());
}

}  // namespace
}  // namespace velto
