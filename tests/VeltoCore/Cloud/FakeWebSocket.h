/*
 * Test doubles for the client's WebSocket layer, built on bounded streams. The connector queues
 * outcomes and the transport queues server frames; a coroutine in connect() or receive() takes the
 * next item or suspends until the test supplies one, so the test may act before or after the
 * client. What the client does is recorded under a mutex and announced through a condition
 * variable, which lets the test thread block until it has happened. Closing or failing a transport
 * finishes its frame stream with an error, and that error is what receive() throws.
 */
#pragma once
// A WebSocket connector and transports that a test drives by hand: it decides what each
// connection attempt gives, what the server sends, and reads what the client sent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Cloud/WebSocketConnector.h"
#include "VeltoCore/Cloud/WebSocketTransport.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"
#include "VeltoCore/Support/BoundedStream.h"

namespace velto::testing {

// One fake connection. The mutex guards the recorded frames, the close details, the failure switch
// and the relay; incoming frames travel through the stream instead.
class FakeWebSocketTransport final : public WebSocketTransport {
public:
    FakeWebSocketTransport() {
        auto [frames, server] = BoundedStream<std::string>::make(StreamBuffering::keepOldest(1024));
        frames_ = std::make_shared<BoundedStream<std::string>>(std::move(frames));
        server_ = server;
    }

    // A closed transport is reported before a forced send failure, and in either case the frame is
    // neither recorded nor relayed.
    boost::asio::awaitable<void> send(std::string text) override {
        std::function<void(const std::string&)> relay;
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw WebSocketTransportError::closed(1000, "closed");
            if (failSends_) throw WebSocketTransportError::network("send failed");
            sent_.push_back(text);
            // The relay is copied under the lock but called after it is released, because the
            // mutex is not recursive: a relay that calls sent() or close() on this transport would
            // otherwise deadlock.
            relay = onSent_;
        }
        changed_.notify_all();
        if (relay) relay(text);
        co_return;
    }

    boost::asio::awaitable<std::string> receive() override {
        {
            std::lock_guard lock(mutex_);
            // Checked before the stream is read, so frames still queued when the client closed are
            // not handed out afterwards.
            if (closed_) throw WebSocketTransportError::closed(1000, "closed");
        }
        // The local shared pointer keeps the stream alive while the coroutine is suspended, even
        // if the transport goes away.
        auto frames = frames_;
        auto frame = co_await frames->next(boost::asio::use_awaitable);
        if (!frame) {
            if (auto failure = frames->failure()) std::rethrow_exception(failure);
            throw WebSocketTransportError::closed(1000, "closed");
        }
        co_return std::move(*frame);
    }

    // The first close wins and later ones return without effect. The given code and reason are
    // only kept for closedWith(); a pending receive() fails with the fixed 1000 "closed", so
    // close(4000, "x") still reads as 1000 there.
    boost::asio::awaitable<void> close(int code, std::string reason) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;
            closed_ = std::make_pair(code, reason);
        }
        changed_.notify_all();
        server_.finish(std::make_exception_ptr(WebSocketTransportError::closed(1000, "closed")));
        co_return;
    }

    // The server's side.
    void serverSends(std::string frame) { server_.yield(std::move(frame)); }
    // The server or the network ends the connection; the pending receive fails with `error`.
    void serverFails(const WebSocketTransportError& error) { server_.finish(std::make_exception_ptr(error)); }
    // Called with every frame the client sends, on the sending thread (a relay's server side).
    void setOnSent(std::function<void(const std::string&)> onSent) {
        std::lock_guard lock(mutex_);
        onSent_ = std::move(onSent);
    }
    // Stays in force for the rest of the transport's life; frames recorded earlier remain in
    // sent().
    void failSends() {
        std::lock_guard lock(mutex_);
        failSends_ = true;
    }

    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::optional<std::pair<int, std::string>> closedWith() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Waits (real time, up to 20 s) until `count` frames were sent; false if they never were.
    bool waitForSent(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= count; });
    }
    // Reacts to the client's own close() only. serverFails() leaves closed_ unset, so it does not
    // end this wait.
    bool waitForClose() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_.has_value(); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::optional<std::pair<int, std::string>> closed_;
    bool failSends_ = false;
    std::function<void(const std::string&)> onSent_;
    std::shared_ptr<BoundedStream<std::string>> frames_;
    BoundedStream<std::string>::Continuation server_;
};

// Hands out one queued outcome for each connection attempt, either a transport or the error to
// throw.
class FakeWebSocketConnector final : public WebSocketConnector {
public:
    using Outcome = std::variant<std::shared_ptr<FakeWebSocketTransport>, WebSocketTransportError>;

    FakeWebSocketConnector() {
        auto [outcomes, producer] = BoundedStream<Outcome>::make(StreamBuffering::keepOldest(64));
        outcomes_ = std::make_shared<BoundedStream<Outcome>>(std::move(outcomes));
        producer_ = producer;
    }

    boost::asio::awaitable<std::shared_ptr<WebSocketTransport>> connect(
        boost::urls::url url, std::map<std::string, std::string> headers) override {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the outcome is awaited, so a test can wait for the attempt, inspect
            // its URL and headers, and only then accept or refuse it.
            attempts_.push_back({std::string(url.buffer()), std::move(headers)});
        }
        changed_.notify_all();
        auto outcomes = outcomes_;
        auto outcome = co_await outcomes->next(boost::asio::use_awaitable);
        if (!outcome) throw WebSocketTransportError::network("connector ended");
        if (auto* error = std::get_if<WebSocketTransportError>(&*outcome)) throw *error;
        co_return std::get<std::shared_ptr<FakeWebSocketTransport>>(*outcome);
    }

    // The next attempt (or the one waiting now) gets a new transport, returned here.
    std::shared_ptr<FakeWebSocketTransport> accept() {
        auto transport = std::make_shared<FakeWebSocketTransport>();
        producer_.yield(Outcome(transport));
        return transport;
    }
    // Queued in the same stream as accept(), so calling refuse() and then accept() makes the first
    // attempt fail and the second succeed.
    void refuse(const WebSocketTransportError& error) { producer_.yield(Outcome(error)); }

    struct Attempt {
        std::string url;
        std::map<std::string, std::string> headers;
    };
    std::vector<Attempt> attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    // Counts attempts since construction, not since this call, so a second attempt is awaited with
    // 2.
    bool waitForAttempts(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return attempts_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Attempt> attempts_;
    std::shared_ptr<BoundedStream<Outcome>> outcomes_;
    BoundedStream<Outcome>::Continuation producer_;
};

}  // namespace velto::testing
