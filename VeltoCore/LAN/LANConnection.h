#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoCore/Session/SignalingChannel.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/TaskCompletion.h"

namespace velto {

// The failures of a local-network connection itself; network errors arrive as
// boost::system::system_error, frame and message errors as FrameError and DecodingError.
class LANConnectionError : public std::runtime_error {
public:
    enum class Case { messageTooLarge, closed, notReady, overflow };

    static LANConnectionError messageTooLarge(std::int64_t size) { return LANConnectionError(Case::messageTooLarge, size); }
    static LANConnectionError closed() { return LANConnectionError(Case::closed, 0); }
    static LANConnectionError notReady() { return LANConnectionError(Case::notReady, 0); }
    static LANConnectionError overflow() { return LANConnectionError(Case::overflow, 0); }

    Case errorCase() const { return case_; }
    // The message's JSON size for messageTooLarge; 0 otherwise.
    std::int64_t size() const { return size_; }

    friend bool operator==(const LANConnectionError& a, const LANConnectionError& b) {
        return a.case_ == b.case_ && a.size_ == b.size_;
    }

private:
    LANConnectionError(Case errorCase, std::int64_t size);

    Case case_;
    std::int64_t size_;
};

// One TCP connection carrying length-framed signalling messages: the local-network
// signalling channel. Its calls run one at a time on a strand of its own. An accepted
// connection is handed out unstarted: nothing is read before `start()`.
class LANConnection final : public SignalingChannel, public std::enable_shared_from_this<LANConnection> {
public:
    using Executor = boost::asio::any_io_executor;

    // Received messages that may wait for the reader; one more ends the connection.
    static constexpr std::size_t maxBufferedMessages = 64;
    // One read asks for at most this many bytes.
    static constexpr std::size_t maxReadLength = 65536;

    // Wraps a connected socket (an accepted one) without reading from it. Its strand runs on
    // the socket's executor.
    static std::shared_ptr<LANConnection> make(boost::asio::ip::tcp::socket connection);
    // An outgoing connection to `to`, opened by `start()`.
    static std::shared_ptr<LANConnection> connect(Executor executor, const boost::asio::ip::tcp::endpoint& to);

    ~LANConnection() override;

    IncomingStream& incoming() override { return incoming_; }
    // The peer's address without the port; an IPv4 peer is always a dotted quad, also when
    // it came in on a dual-stack socket. Fixed at creation; readable from any thread.
    const std::optional<std::string>& remoteHost() const { return remoteHost_; }

    // Returns once messages can be sent. Throws LANConnectionError::closed on a closed
    // connection, or the network error that ended it. Cancelling a caller while the
    // connection is still starting closes it.
    boost::asio::awaitable<void> start() override;
    // Sends one message as one frame. Concurrent sends go out whole, in the order they
    // arrive here. Throws LANConnectionError (notReady, closed, messageTooLarge), the
    // message's EncodingError, or the network error of this write.
    boost::asio::awaitable<void> send(SignalingMessage message) override;
    // Ends the connection without sending anything; `incoming()` ends normally.
    boost::asio::awaitable<void> close() override;
    // `incoming()` ends normally at once; the socket's sending side is shut once the frames
    // already handed over are written, then what the peer sends is read and dropped until it
    // closes (or fails) or `within` has passed. A socket closed with the peer's data unread, or
    // arriving after it, is reset, and a peer may lose what it had not read yet.
    boost::asio::awaitable<void> closeWhenDelivered(std::chrono::nanoseconds within) override;

private:
    // `draining`: nothing more is sent or delivered; the peer's last bytes are read and dropped.
    enum class Phase { idle, starting, ready, draining, closed };
    struct PendingFrame;

    LANConnection(boost::asio::ip::tcp::socket socket, std::optional<boost::asio::ip::tcp::endpoint> target,
                  std::optional<std::string> remoteHost, IncomingStream incoming,
                  IncomingStream::Continuation continuation);
    static std::shared_ptr<LANConnection> assemble(boost::asio::ip::tcp::socket socket,
                                                   std::optional<boost::asio::ip::tcp::endpoint> target,
                                                   std::optional<std::string> remoteHost);

    // Everything below runs on the strand.
    boost::asio::awaitable<void> startOnStrand();
    boost::asio::awaitable<void> sendOnStrand(SignalingMessage message);
    boost::asio::awaitable<void> closeOnStrand();
    boost::asio::awaitable<void> closeWhenDeliveredOnStrand(std::chrono::nanoseconds within);
    // Shuts the sending side: the peer reads the end of the stream after the last frame.
    void shutDownSending();
    boost::asio::awaitable<void> connectTask();
    boost::asio::awaitable<void> receiveLoop();
    boost::asio::awaitable<void> writeLoop();
    // Hands the messages a read completes to `incoming`; false once the connection has ended.
    bool deliver(FrameDecoder& decoder, ByteView chunk);
    void becomeReady();
    void shutdown(std::exception_ptr error);
    void shutdownLater();

    boost::asio::strand<Executor> strand_;
    boost::asio::ip::tcp::socket socket_;
    std::optional<boost::asio::ip::tcp::endpoint> target_;
    std::optional<std::string> remoteHost_;
    IncomingStream incoming_;
    IncomingStream::Continuation incomingContinuation_;
    Phase phase_ = Phase::idle;
    std::shared_ptr<TaskCompletion> startWaiters_;
    // Why the outgoing connect failed, for every start that comes later.
    std::exception_ptr connectFailure_;
    std::deque<std::shared_ptr<PendingFrame>> sendQueue_;
    bool writing_ = false;
    bool connecting_ = false;
    // While draining: ends the wait for the peer's end.
    std::shared_ptr<boost::asio::steady_timer> drainTimer_;
};

}  // namespace velto
