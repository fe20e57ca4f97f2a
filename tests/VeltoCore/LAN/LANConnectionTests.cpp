/*
 * Runs LANConnection over real loopback TCP. Most tests hold the far end as a raw blocking socket,
 * so they decide how bytes are cut and when reading happens; the connection's coroutines run on an
 * EngineLoop, and await blocks the test until one finishes. Messages travel as frames with a
 * four-byte length and a JSON payload. They flow once start has returned, and an ended connection
 * finishes its incoming stream, with a failure or without, and refuses later sends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoCore/Support/CodingError.h"
#include "support/EngineLoop.h"

namespace velto {

// Failures show the message's JSON.
void PrintTo(const SignalingMessage& message, std::ostream* out) { *out << stringOf(message.encoded()); }

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Bytes frameOf(const Bytes& payload) { return FrameCodec::encode(payload); }

Bytes frameOf(const SignalingMessage& message) { return frameOf(message.encoded()); }

// Joins frames or pieces of them into one buffer, so that a single write can hand the host several
// at once.
Bytes concat(std::vector<Bytes> chunks) {
    Bytes all;
    for (auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
}

// A bye whose JSON is exactly `size` bytes, padded with whitespace that any JSON reader skips.
Bytes paddedBye(std::size_t size) {
    std::string json = R"({"body":{"reason":"padded"},"type":"bye"})";
    // The spaces go in just before the closing brace, so the text stays valid JSON. The unpadded
    // text is 41 bytes; a smaller size would wrap the unsigned subtraction.
    json.insert(json.size() - 1, size - json.size(), ' ');
    return bytesOf(json);
}

// An ICE candidate whose index tells the sender apart and whose body is large enough that
// many of them overflow the socket's buffers.
SignalingMessage numbered(int index, std::size_t sdpBytes = 2000) {
    return SignalingMessage::ice(ICECandidate{std::string(sdpBytes, char('a' + index % 26)), index, "0"});
}

// A message whose JSON is `size` bytes.
SignalingMessage messageOfSize(std::size_t size) {
    // The encoding of an empty reason gives the fixed overhead, and each added letter costs
    // exactly one byte because it needs no escaping. The size must be at least that overhead.
    std::size_t empty = SignalingMessage::bye("").encoded().size();
    return SignalingMessage::bye(std::string(size - empty, 'r'));
}

// A host-side connection on one end of a real loopback TCP connection; the test holds the
// raw socket of the other end.
struct LoopbackLink {
    // Members are destroyed in reverse order: the connection's last reference here goes before the
    // loop it runs on, and the peer socket before its context.
    EngineLoop loop;
    asio::io_context peerContext;
    tcp::socket peer{peerContext};
    std::shared_ptr<LANConnection> host;

    LoopbackLink() {
        // Port 0 lets the system pick a free port. The blocking connect can finish before accept
        // is called because the listener's queue completes the handshake, so one thread is enough
        // for both ends.
        tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.connect(acceptor.local_endpoint());
        // Without this, small writes could be held back and merged, and the split cases would not
        // arrive in pieces.
        peer.set_option(tcp::no_delay(true));
        host = LANConnection::make(acceptor.accept(loop.executor()));
    }
    // Runs for connections that have already ended too, so close has to tolerate being repeated.
    ~LoopbackLink() { loop.await(host->close()); }

    void write(const Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }

    std::optional<SignalingMessage> next() { return loop.await(host->incoming().next()); }

    // Everything the host sent until it closed the connection.
    Bytes readToEnd() {
        Bytes all;
        std::vector<std::uint8_t> buffer(65536);
        boost::system::error_code error;
        for (;;) {
            auto length = peer.read_some(asio::buffer(buffer), error);
            all.insert(all.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
            // An error of whatever kind ends the read, after the bytes that came with it are kept.
            // A reset counts like an orderly close, which matters because closing a socket with
            // unread input can reset the connection.
            if (error) return all;
        }
    }

    // Waits until the host has closed its end (the peer reads the end of the stream).
    void waitForHostToClose() { readToEnd(); }

    // Decodes the big-endian length by hand instead of using FrameCodec, so a mistake in the codec
    // cannot cancel itself out. Header bytes 00 00 01 02 mean a payload of 258 bytes. A stream
    // that ends early makes the read throw.
    std::vector<Bytes> readFrames(std::size_t count) {
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t header[4];
            asio::read(peer, asio::buffer(header));
            std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                                 (std::size_t(header[2]) << 8) | header[3];
            Bytes payload(length);
            asio::read(peer, asio::buffer(payload));
            frames.push_back(std::move(payload));
        }
        return frames;
    }
};

template <class E>
std::optional<E> failureAs(const SignalingChannel::IncomingStream& stream) {
    // Gives nothing both for a clean end and for a failure of another type, so comparing the
    // result with an expected error fails in either case.
    auto failure = stream.failure();
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// How a stream stands once a row's bytes are consumed; open means it must still accept another
// message.
enum class End { open, normally, frameTooLarge, undecodable };

struct SplitCase {
    std::string name;
    // Written one after another with a short pause, so that most land in separate reads.
    std::vector<Bytes> writes;
    bool peerClosesAfter;
    std::vector<SignalingMessage> expected;
    End end;
};

class LANConnectionReceiving : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LANConnectionReceiving, DeliversWholeMessagesHoweverTheStreamIsCut) {
    const auto& row = GetParam();
    LoopbackLink link;
    link.loop.await(link.host->start());
    for (const auto& bytes : row.writes) {
        link.write(bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closes the sending direction alone, so the peer can still read and notice when the host
    // closes its end.
    if (row.peerClosesAfter) link.peer.shutdown(tcp::socket::shutdown_send);

    for (const auto& message : row.expected) ASSERT_EQ(link.next(), message);
    if (row.end == End::open) {
        // An empty buffer shows that no extra message was produced, and the next message shows
        // that the decoder is back at a frame boundary.
        EXPECT_EQ(link.host->incoming().bufferedCount(), 0u);
        link.write(frameOf(SignalingMessage::bye("still open")));
        EXPECT_EQ(link.next(), SignalingMessage::bye("still open"));
        return;
    }
    // The end comes after the expected messages, so what was decoded before a failure is still
    // delivered.
    EXPECT_EQ(link.next(), std::nullopt);
    switch (row.end) {
    case End::normally: EXPECT_FALSE(link.host->incoming().failure()); break;
    case End::frameTooLarge: EXPECT_EQ(failureAs<FrameError>(link.host->incoming()), FrameError::payloadTooLarge(1'048'577)); break;
    case End::undecodable: EXPECT_TRUE(failureAs<DecodingError>(link.host->incoming())); break;
    case End::open: break;
    }
    // Every way of ending closes the socket and refuses later sends.
    link.waitForHostToClose();
    EXPECT_THROW(link.loop.await(link.host->send(SignalingMessage::bye("late"))), LANConnectionError);
}

std::vector<SplitCase> splitCases() {
    // These two small frames are what the rows below cut up and recombine.
    auto hello = frameOf(SignalingMessage::bye("first"));
    auto second = frameOf(SignalingMessage::bye("second"));
    auto largest = frameOf(paddedBye(FrameCodec::maxPayloadLength));
    Bytes tooLarge{0x00, 0x10, 0x00, 0x01};  // announces 1,048,577 bytes
    std::vector<Bytes> byteByByte;
    for (auto b : hello) byteByByte.push_back(Bytes{b});
    auto largestRead = SignalingMessage::decode(paddedBye(FrameCodec::maxPayloadLength));
    // The row that joins a frame end to the next header sends the last 3 bytes of one frame with 3
    // of the next one's 4 length bytes. A length over the limit spoils the whole read, so the good
    // frame sent with it is not delivered; an undecodable payload still lets the one before it
    // through. Closing inside a frame, after 4 header and 2 payload bytes, counts as a normal end.
    return {
        {"TwoFramesInOneRead", {concat({hello, second})}, false,
         {SignalingMessage::bye("first"), SignalingMessage::bye("second")}, End::open},
        {"HeaderSplitAcrossReads", {Bytes(hello.begin(), hello.begin() + 2), Bytes(hello.begin() + 2, hello.end())},
         false, {SignalingMessage::bye("first")}, End::open},
        {"OneByteAtATime", byteByByte, false, {SignalingMessage::bye("first")}, End::open},
        {"FrameEndAndNextHeaderInOneRead",
         {Bytes(hello.begin(), hello.end() - 3), concat({Bytes(hello.end() - 3, hello.end()), Bytes(second.begin(), second.begin() + 3)}),
          Bytes(second.begin() + 3, second.end())},
         false, {SignalingMessage::bye("first"), SignalingMessage::bye("second")}, End::open},
        {"LargestFrameAcrossManyReads", {largest}, false, {largestRead}, End::open},
        {"FrameOverTheLimitEndsTheStream", {concat({hello, tooLarge})}, false, {}, End::frameTooLarge},
        {"UndecodablePayloadAfterAGoodOne", {concat({hello, frameOf(bytesOf(R"({"type":"nope"})"))})}, false,
         {SignalingMessage::bye("first")}, End::undecodable},
        {"EmptyPayload", {frameOf(Bytes{})}, false, {}, End::undecodable},
        {"PeerClosesRightAfterAMessage", {hello}, true, {SignalingMessage::bye("first")}, End::normally},
        {"PeerClosesInsideAFrame", {concat({hello, Bytes(second.begin(), second.begin() + 6)})}, true,
         {SignalingMessage::bye("first")}, End::normally},
    };
}

// Row names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Splits, LANConnectionReceiving, ::testing::ValuesIn(splitCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LANConnection, SixtyFiveUnreadMessagesEndTheConnectionWithOverflowAfterTheFirstSixtyFour) {
    LoopbackLink link;
    link.loop.await(link.host->start());
    std::vector<Bytes> frames;
    // The bound is inclusive, so one frame more than the buffer holds is sent, numbered 0 to 64.
    for (int i = 0; i <= int(LANConnection::maxBufferedMessages); ++i) frames.push_back(frameOf(numbered(i, 10)));
    link.write(concat(frames));
    // Waiting for the close before taking a message keeps the buffer from draining; a reader
    // working alongside could prevent the overflow.
    link.waitForHostToClose();

    // The buffered messages outlive the socket and come out in order before the failure shows.
    for (int i = 0; i < int(LANConnection::maxBufferedMessages); ++i) ASSERT_EQ(link.next(), numbered(i, 10));
    EXPECT_EQ(link.next(), std::nullopt);
    EXPECT_EQ(failureAs<LANConnectionError>(link.host->incoming()), LANConnectionError::overflow());
}

TEST(LANConnection, ConcurrentSendsArriveWholeAndInOrder) {
    LoopbackLink link;
    link.loop.await(link.host->start());
    // Far more than the socket buffers hold while nobody reads, so writes go out in several goes.
    constexpr int count = 3000;
    std::vector<std::future<void>> sends;
    for (int i = 0; i < count; ++i)
        sends.push_back(asio::co_spawn(link.loop.executor(), link.host->send(numbered(i)), asio::use_future));
    // Reading has to come before waiting on the sends. About 6 MB is queued, more than the sockets
    // buffer, so the later sends cannot finish until the peer makes room.
    auto frames = link.readFrames(count);
    for (int i = 0; i < count; ++i) ASSERT_EQ(SignalingMessage::decode(frames[std::size_t(i)]), numbered(i)) << i;
    // A bounded wait makes a stuck send fail the test rather than hang it; the loop after it
    // rethrows an error that a send ended with.
    for (auto& send : sends) ASSERT_EQ(send.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (auto& send : sends) send.get();
}

TEST(LANConnection, SendsTheLargestMessageAndRefusesOneByteMore) {
    LoopbackLink link;
    link.loop.await(link.host->start());
    auto largest = messageOfSize(FrameCodec::maxPayloadLength);
    // Spawned rather than awaited, since a send of this size may need the peer to read before it
    // completes, and this same thread does the reading.
    std::future<void> sent = asio::co_spawn(link.loop.executor(), link.host->send(largest), asio::use_future);
    EXPECT_EQ(link.readFrames(1).front(), largest.encoded());
    sent.get();

    try {
        link.loop.await(link.host->send(messageOfSize(FrameCodec::maxPayloadLength + 1)));
        FAIL() << "an oversized message was sent";
    } catch (const LANConnectionError& error) {
        EXPECT_EQ(error, LANConnectionError::messageTooLarge(1'048'577));
    }
    // The refusal leaves the connection as it was.
    link.loop.await(link.host->send(SignalingMessage::bye("after")));
    EXPECT_EQ(SignalingMessage::decode(link.readFrames(1).front()), SignalingMessage::bye("after"));
}

TEST(LANConnection, NothingFlowsBeforeStartAndAClosedConnectionStaysClosed) {
    LoopbackLink link;
    link.write(frameOf(SignalingMessage::bye("early")));
    try {
        // The socket is connected already, but sending is refused until start has run.
        link.loop.await(link.host->send(SignalingMessage::bye("x")));
        FAIL();
    } catch (const LANConnectionError& error) {
        EXPECT_EQ(error, LANConnectionError::notReady());
    }
    // The early bytes may have arrived by now; they stay in the socket because reading begins with
    // start.
    EXPECT_EQ(link.host->incoming().bufferedCount(), 0u);

    // The second close must return quietly, as the fixture's destructor adds a third.
    link.loop.await(link.host->close());
    link.loop.await(link.host->close());
    EXPECT_EQ(link.next(), std::nullopt);
    EXPECT_FALSE(link.host->incoming().failure());
    // The early message was never read, and close sends nothing (no bye).
    EXPECT_TRUE(link.readToEnd().empty());
    // Operation 0 is start and 1 is send. Both must report closed, although this connection was
    // not started and send gave notReady before the close.
    for (auto operation : {0, 1}) {
        try {
            if (operation == 0) link.loop.await(link.host->start());
            else link.loop.await(link.host->send(SignalingMessage::bye("x")));
            FAIL();
        } catch (const LANConnectionError& error) {
            EXPECT_EQ(error, LANConnectionError::closed());
        }
    }
}

TEST(LANConnection, AReaderThatStopsReadingClosesTheConnection) {
    LoopbackLink link;
    link.loop.await(link.host->start());
    link.loop.await(link.host->start());  // a second start on a ready connection returns at once
    // Cancelling the stream from the reading side leaves nobody to take messages, so the
    // connection shuts its socket instead of filling a buffer.
    link.host->incoming().cancel();
    link.waitForHostToClose();
    try {
        link.loop.await(link.host->send(SignalingMessage::bye("x")));
        FAIL();
    } catch (const LANConnectionError& error) {
        EXPECT_EQ(error, LANConnectionError::closed());
    }
}

TEST(LANConnection, ARemoteHostIsTheAddressWithoutThePortAndTheSameForEveryConnection) {
    EngineLoop loop;
    asio::io_context io;
    // A dual-stack acceptor sees an IPv4 peer as a mapped IPv6 address; it still reads as
    // the dotted quad.
    tcp::acceptor acceptor(io);
    boost::system::error_code error;
    // The error code form lets a machine without IPv6 skip the test instead of failing it.
    acceptor.open(tcp::v6(), error);
    if (error) GTEST_SKIP() << "no IPv6 on this machine";
    // Must be set before bind, and lets the IPv6 acceptor take IPv4 peers too.
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
    acceptor.listen();
    std::vector<std::string> hosts;
    for (int i = 0; i < 2; ++i) {
        tcp::socket peer(io);
        peer.connect(tcp::endpoint(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()));
        auto connection = LANConnection::make(acceptor.accept(loop.executor()));
        ASSERT_TRUE(connection->remoteHost());
        // The two peers connect from ports the system picks, so a port left in the text would show
        // up here as extra characters.
        hosts.push_back(*connection->remoteHost());
        loop.await(connection->close());
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

    tcp::socket peer(io);
    peer.connect(tcp::endpoint(asio::ip::address_v6::loopback(), acceptor.local_endpoint().port()), error);
    // IPv6 sockets may exist without a usable loopback address, in which case this last part is
    // passed over.
    if (!error) {
        auto connection = LANConnection::make(acceptor.accept(loop.executor()));
        EXPECT_EQ(connection->remoteHost(), "::1");
        loop.await(connection->close());
    }
}

TEST(LANConnection, AnOutgoingConnectionCarriesMessagesBothWays) {
    EngineLoop loop;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Returns before the connection is up; start does the waiting. The remote host comes from the
    // requested endpoint, so it can be read straight away.
    auto client = LANConnection::connect(loop.executor(), acceptor.local_endpoint());
    EXPECT_EQ(client->remoteHost(), "127.0.0.1");
    // Two starts wait together and both return once it is up.
    auto first = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    auto second = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    auto host = LANConnection::make(acceptor.accept(loop.executor()));
    first.get();
    second.get();
    loop.await(host->start());
    loop.await(client->send(SignalingMessage::bye("to host")));
    loop.await(host->send(SignalingMessage::bye("to client")));
    EXPECT_EQ(loop.await(host->incoming().next()), SignalingMessage::bye("to host"));
    EXPECT_EQ(loop.await(client->incoming().next()), SignalingMessage::bye("to client"));
    loop.await(host->close());
    // The host's close reaches the client as a plain end of stream, without a failure.
    EXPECT_EQ(loop.await(client->incoming().next()), std::nullopt);
    EXPECT_FALSE(client->incoming().failure());
    loop.await(client->close());
}

TEST(LANConnection, AFailedConnectFailsEveryStartWithTheNetworkError) {
    EngineLoop loop;
    asio::io_context io;
    tcp::endpoint nobody;
    {
        // A port that was free a moment ago and has no listener now.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The endpoint outlives the acceptor, which stops listening at the end of this block.
        nobody = acceptor.local_endpoint();
    }
    // Making the connection does not throw even though nobody listens; the refusal comes out of
    // start.
    auto client = LANConnection::connect(loop.executor(), nobody);
    auto first = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    auto second = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    // Two starts together, and a third once the failure has been handled: the second may also
    // reach the connection only after that.
    auto expectRefused = [](std::future<void>& start) {
        try {
            start.get();
            FAIL() << "connected to nobody";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), asio::error::connection_refused);
        }
    };
    expectRefused(first);
    expectRefused(second);
    // The failure is remembered: a start that comes afterwards gets the same network error, not a
    // general closed error.
    auto third = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    expectRefused(third);
    // A reader waiting on the stream must not hang after a failed connect: the stream ends and
    // carries the network error too.
    EXPECT_EQ(loop.await(client->incoming().next()), std::nullopt);
    EXPECT_TRUE(failureAs<boost::system::system_error>(client->incoming()));
}

TEST(LANConnection, CancellingAWaitingStartClosesTheConnectionForEveryWaiter) {
    EngineLoop loop;
    asio::io_context io;
    // A listener whose queue is full drops further connection attempts, so a connect to it
    // stays pending.
    tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A backlog of zero asks for the shortest queue, which the three connects below are meant to
    // fill.
    full.listen(0);
    // The sockets are kept for the whole test because destroying one would cancel its attempt and
    // could free its place in the queue.
    std::vector<tcp::socket> queued;
    for (int i = 0; i < 3; ++i) {
        // Started and left pending: `io` never runs.
        queued.emplace_back(io);
        queued.back().async_connect(full.local_endpoint(), [](boost::system::error_code) {});
    }
    auto client = LANConnection::connect(loop.executor(), full.local_endpoint());
    asio::cancellation_signal cancel;
    // Carries the outcome of the cancelled start out of the loop; a null pointer would mean it had
    // succeeded.
    std::promise<std::exception_ptr> cancelledResult;
    asio::co_spawn(loop.executor(), client->start(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       cancelledResult.set_value(error);
                   }));
    auto other = asio::co_spawn(loop.executor(), client->start(), asio::use_future);
    // Gives both starts time to reach their wait, so the cancellation meets a pending connect with
    // two waiters.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Emitted from the loop because a cancellation signal is not thread-safe and must not race
    // with the coroutine using its slot.
    asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto cancelled = cancelledResult.get_future().get();
    ASSERT_TRUE(cancelled);
    try {
        // This start was not cancelled itself, yet it ends with closed: cancelling one waiter
        // gives up the shared connect.
        other.get();
        FAIL();
    } catch (const LANConnectionError& error) {
        EXPECT_EQ(error, LANConnectionError::closed());
    } catch (const boost::system::system_error& error) {
        // Some systems refuse or fail a connect to a full queue instead of leaving it pending, and
        // then there is nothing to cancel.
        GTEST_SKIP() << "the connect failed before it could be cancelled: " << error.what();
    }
    // The stream ends as well, so a reader is released together with the waiting starts.
    EXPECT_EQ(loop.await(client->incoming().next()), std::nullopt);
}

}  // namespace
}  // namespace velto
