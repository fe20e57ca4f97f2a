#include "VeltoCore/LAN/LANConnection.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string caseText(LANConnectionError::Case errorCase, std::int64_t size) {
    switch (errorCase) {
    case LANConnectionError::Case::messageTooLarge:
        return "signalling message of " + std::to_string(size) + " bytes is over the limit of " +
               std::to_string(FrameCodec::maxPayloadLength) + " bytes";
    case LANConnectionError::Case::closed: return "the local-network connection is closed";
    case LANConnectionError::Case::notReady: return "the local-network connection is not ready";
    case LANConnectionError::Case::overflow: return "the peer sent more messages than the session could take";
    }
    return "local-network connection error";
}

// One text per address: a peer reaching a dual-stack socket over IPv4 shows as a mapped IPv6
// address, which would count one host under two names.
std::string hostText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::exception_ptr systemError(const boost::system::error_code& error) {
    return std::make_exception_ptr(boost::system::system_error(error));
}

}  // namespace

LANConnectionError::LANConnectionError(Case errorCase, std::int64_t size)
    : std::runtime_error(caseText(errorCase, size)), case_(errorCase), size_(size) {}

struct LANConnection::PendingFrame {
    PendingFrame(Bytes frame, const Executor& executor) : bytes(std::move(frame)), done(executor) {}
    Bytes bytes;
    TaskCompletion done;
};

std::shared_ptr<LANConnection> LANConnection::make(tcp::socket connection) {
    boost::system::error_code error;
    auto endpoint = connection.remote_endpoint(error);
    std::optional<std::string> host;
    if (!error) host = hostText(endpoint.address());
    return assemble(std::move(connection), std::nullopt, std::move(host));
}

std::shared_ptr<LANConnection> LANConnection::connect(Executor executor, const tcp::endpoint& to) {
    return assemble(tcp::socket(std::move(executor)), to, hostText(to.address()));
}

std::shared_ptr<LANConnection> LANConnection::assemble(tcp::socket socket, std::optional<tcp::endpoint> target,
                                                       std::optional<std::string> remoteHost) {
    auto [incoming, continuation] = IncomingStream::make(StreamBuffering::keepOldest(maxBufferedMessages));
    std::shared_ptr<LANConnection> connection(new LANConnection(std::move(socket), std::move(target),
                                                                std::move(remoteHost), std::move(incoming),
                                                                continuation));
    // A reader that stops reading ends the connection; the connection finishing the stream
    // itself does not come back here.
    std::weak_ptr<LANConnection> weak = connection;
    continuation.setOnTermination([weak](StreamTermination how) {
        if (how != StreamTermination::cancelled) return;
        if (auto self = weak.lock()) self->shutdownLater();
    });
    return connection;
}

LANConnection::LANConnection(tcp::socket socket, std::optional<tcp::endpoint> target,
                             std::optional<std::string> remoteHost, IncomingStream incoming,
                             IncomingStream::Continuation continuation)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      target_(std::move(target)),
      remoteHost_(std::move(remoteHost)),
      incoming_(std::move(incoming)),
      incomingContinuation_(std::move(continuation)) {}

LANConnection::~LANConnection() = default;

// The public calls hop onto the strand. They are plain functions returning the strand's
// awaitable: this compiler destroys temporaries of a co_await expression twice. A caller that
// gives up on a start also gives up the connection coming up.
asio::awaitable<void> LANConnection::start() {
    return callOn(strand_, [self = shared_from_this()] { return self->startOnStrand(); }, CallCancellation::forwarded);
}

asio::awaitable<void> LANConnection::send(SignalingMessage message) {
    return callOn(
        strand_,
        [self = shared_from_this(), message = std::move(message)]() mutable { return self->sendOnStrand(std::move(message)); },
        CallCancellation::forwarded);
}

asio::awaitable<void> LANConnection::close() {
    return callOn(strand_, [self = shared_from_this()] { return self->closeOnStrand(); });
}

asio::awaitable<void> LANConnection::closeOnStrand() {
    shutdown(nullptr);
    co_return;
}

asio::awaitable<void> LANConnection::closeWhenDelivered(std::chrono::nanoseconds within) {
    return callOn(strand_, [self = shared_from_this(), within] { return self->closeWhenDeliveredOnStrand(within); });
}

asio::awaitable<void> LANConnection::closeWhenDeliveredOnStrand(std::chrono::nanoseconds within) {
    if (phase_ != Phase::ready) {
        shutdown(nullptr);
        co_return;
    }
    phase_ = Phase::draining;
    incomingContinuation_.finish(nullptr);
    // A frame still being written goes out whole first.
    if (!writing_) shutDownSending();
    auto timer = std::make_shared<asio::steady_timer>(strand_, within);
    drainTimer_ = timer;
    boost::system::error_code ignored;
    // Ends early once the peer has closed (or the connection was closed).
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    shutdown(nullptr);
}

void LANConnection::shutDownSending() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> LANConnection::startOnStrand() {
    if (phase_ == Phase::ready) co_return;
    if (phase_ == Phase::draining) throw LANConnectionError::closed();
    if (phase_ == Phase::closed) {
        // A start that reaches the strand after the connect failed reports the same failure.
        if (connectFailure_) std::rethrow_exception(connectFailure_);
        throw LANConnectionError::closed();
    }
    if (phase_ == Phase::idle && !target_) {
        // An accepted socket is connected already.
        phase_ = Phase::starting;
        becomeReady();
        co_return;
    }
    if (phase_ == Phase::idle) {
        phase_ = Phase::starting;
        startWaiters_ = std::make_shared<TaskCompletion>(strand_);
    }
    // Taken before the connect task is spawned: on this strand it starts at once.
    auto waiter = startWaiters_;
    if (!waiter->isDone() && phase_ == Phase::starting && !connecting_) {
        connecting_ = true;
        asio::co_spawn(strand_, [self = shared_from_this()] { return self->connectTask(); }, asio::detached);
    }
    // No time-out here: an outgoing connection waits until it connects, fails or is closed.
    bool cancelled = false;
    try {
        co_await waiter->wait();
    } catch (const boost::system::system_error& error) {
        if (waiter->isDone()) throw;
        cancelled = true;
    }
    if (cancelled) {
        // The caller went away while the connection was coming up: nobody will use it.
        if (phase_ == Phase::starting) shutdown(nullptr);
        throw LANConnectionError::closed();
    }
}

asio::awaitable<void> LANConnection::connectTask() {
    boost::system::error_code error;
    co_await socket_.async_connect(*target_, asio::redirect_error(asio::use_awaitable, error));
    if (phase_ != Phase::starting) co_return;
    if (error) {
        connectFailure_ = systemError(error);
        shutdown(connectFailure_);
    } else {
        becomeReady();
    }
}

void LANConnection::becomeReady() {
    phase_ = Phase::ready;
    auto waiters = std::move(startWaiters_);
    if (waiters) waiters->complete();
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->receiveLoop(); }, asio::detached);
}

asio::awaitable<void> LANConnection::receiveLoop() {
    FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(maxReadLength);
    auto open = [this] { return phase_ == Phase::ready || phase_ == Phase::draining; };
    while (open()) {
        boost::system::error_code error;
        std::size_t length =
            co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (!open()) co_return;
        // While draining, what comes is dropped: it only has to be taken off the socket.
        if (length > 0 && phase_ == Phase::ready && !deliver(decoder, ByteView(buffer.data(), length))) co_return;
        if (error == asio::error::eof) {
            shutdown(nullptr);
            co_return;
        }
        if (error) {
            shutdown(systemError(error));
            co_return;
        }
    }
}

bool LANConnection::deliver(FrameDecoder& decoder, ByteView chunk) {
    std::vector<Bytes> payloads;
    try {
        payloads = decoder.append(chunk);
    } catch (...) {
        shutdown(std::current_exception());
        return false;
    }
    for (auto& payload : payloads) {
        std::optional<SignalingMessage> message;
        try {
            message.emplace(SignalingMessage::decode(payload));
        } catch (...) {
            shutdown(std::current_exception());
            return false;
        }
        switch (incomingContinuation_.yield(std::move(*message))) {
        case StreamYieldResult::enqueued:
        case StreamYieldResult::refused: break;
        case StreamYieldResult::dropped: shutdown(std::make_exception_ptr(LANConnectionError::overflow())); return false;
        case StreamYieldResult::terminated:
            // The reader has gone; the rest of this read goes nowhere.
            shutdown(nullptr);
            break;
        }
    }
    return true;
}

asio::awaitable<void> LANConnection::sendOnStrand(SignalingMessage message) {
    if (phase_ == Phase::idle || phase_ == Phase::starting) throw LANConnectionError::notReady();
    if (phase_ == Phase::closed || phase_ == Phase::draining) throw LANConnectionError::closed();
    Bytes json = message.encoded();
    // Checked before framing, so the frame encoder's own limit is never what refuses it.
    if (json.size() > FrameCodec::maxPayloadLength) throw LANConnectionError::messageTooLarge(std::int64_t(json.size()));
    auto frame = std::make_shared<PendingFrame>(FrameCodec::encode(json), strand_);
    sendQueue_.push_back(frame);
    // One writer at a time: a second write started while the first is still in the socket
    // would interleave the two frames' bytes.
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(strand_, [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
    }
    co_await frame->done.wait();
}

asio::awaitable<void> LANConnection::writeLoop() {
    while (!sendQueue_.empty()) {
        auto frame = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        boost::system::error_code error;
        co_await asio::async_write(socket_, asio::buffer(frame->bytes), asio::redirect_error(asio::use_awaitable, error));
        frame->done.complete(error ? systemError(error) : nullptr);
    }
    writing_ = false;
    if (phase_ == Phase::draining) shutDownSending();
}

void LANConnection::shutdown(std::exception_ptr error) {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (auto timer = std::move(drainTimer_)) timer->cancel();
    incomingContinuation_.finish(error);
    if (auto waiters = std::move(startWaiters_))
        waiters->complete(error ? error : std::make_exception_ptr(LANConnectionError::closed()));
}

void LANConnection::shutdownLater() {
    asio::post(strand_, [self = shared_from_this()] {
        // A reader that let go of a draining connection changes nothing: it reads on by itself.
        if (self->phase_ != Phase::draining) self->shutdown(nullptr);
    });
}

}  // namespace velto
