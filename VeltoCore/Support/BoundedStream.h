#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

// How a stream's buffer behaves once `limit` elements wait for the consumer.
struct StreamBuffering {
    enum class Kind {
        keepNewest,     // the oldest waiting element is dropped to make room
        keepOldest,     // the new element is dropped
        refuseWhenFull  // the new element is refused and stays with the producer
    };
    Kind kind;
    std::size_t limit;

    static StreamBuffering keepNewest(std::size_t limit) { return {Kind::keepNewest, limit}; }
    static StreamBuffering keepOldest(std::size_t limit) { return {Kind::keepOldest, limit}; }
    static StreamBuffering refuseWhenFull(std::size_t limit) { return {Kind::refuseWhenFull, limit}; }
};

enum class StreamYieldResult {
    enqueued,   // handed to a waiting consumer or buffered
    dropped,    // buffered full: an element was lost (the new one, or the oldest with keepNewest)
    refused,    // buffer full under refuseWhenFull: the value was not taken
    terminated  // the stream has ended; the value was not taken
};

enum class StreamTermination {
    finished,  // the producer side finished; the consumer still receives what was buffered
    cancelled  // the consumer stopped waiting or went away; buffered elements are discarded
};

// An ordered stream of values from any number of producer threads to one consumer, with a
// bounded buffer. The consumer takes values with `next()` (awaitable, or any Asio completion
// token), `waitNext()` (blocking) or `tryNext()`. An empty optional means the stream ended.
// Cancelling an awaiting `next()` (its cancellation slot) or dropping the consumer end
// terminates the stream as `cancelled`; finishing it, or dropping the last producer end,
// terminates it as `finished`. A producer may finish with an error: the consumer still takes
// every buffered value, then `next()` ends the stream and `failure()` holds the error
// (`nextOrThrow()` rethrows it instead).
template <class T>
class BoundedStream {
    struct State;
    struct ProducerToken;

public:
    class Continuation;

    static std::pair<BoundedStream, Continuation> make(StreamBuffering buffering) {
        auto state = std::make_shared<State>(buffering);
        auto token = std::make_shared<ProducerToken>(state);
        return {BoundedStream(state), Continuation(std::move(token))};
    }

    BoundedStream(BoundedStream&&) noexcept = default;
    BoundedStream& operator=(BoundedStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    BoundedStream(const BoundedStream&) = delete;
    BoundedStream& operator=(const BoundedStream&) = delete;
    ~BoundedStream() { cancel(); }

    // Completes with the next value, or an empty optional at the end of the stream. The
    // completion runs on the token's associated executor (the coroutine's, for use_awaitable).
    // A coroutine that was cancelled before it waits (and awaits on regardless) ends the stream
    // at once, as a cancellation during the wait does, unless a value is already waiting.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto next(Token&& token = {}) {
        if constexpr (std::is_same_v<std::decay_t<Token>, boost::asio::use_awaitable_t<>>) {
            return nextInCoroutine();
        } else {
            return boost::asio::async_initiate<Token, void(std::optional<T>)>(
                [state = state_](auto handler) { State::startWait(state, std::move(handler)); }, token);
        }
    }

    // As `next()`, but an end by failure rethrows the producer's error on the coroutine.
    boost::asio::awaitable<std::optional<T>> nextOrThrow() {
        auto value = co_await next(boost::asio::use_awaitable);
        if (!value) {
            if (auto error = failure()) std::rethrow_exception(error);
        }
        co_return value;
    }

    // The error the producer finished with, once the stream has ended that way; else null.
    std::exception_ptr failure() const {
        if (!state_) return nullptr;
        std::lock_guard lock(state_->mutex);
        return state_->failure;
    }

    // Blocks the calling thread until a value or the end arrives.
    std::optional<T> waitNext() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->claimConsumer();
        state_->available.wait(lock, [&] { return !state_->buffer.empty() || state_->termination; });
        state_->consumerBusy = false;
        return state_->popUnlocking(lock);
    }

    // A waiting value, if any; never blocks.
    std::optional<T> tryNext() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        return state_->popUnlocking(lock);
    }

    // True once the stream has ended and nothing is left to take.
    bool isDrained() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->termination && state_->buffer.empty();
    }

    std::size_t bufferedCount() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

    // The consumer stops: waiting values are discarded and the producers see `terminated`.
    void cancel() {
        if (state_) state_->terminate(StreamTermination::cancelled);
    }

    // The producer end. Copies share one stream; when the last copy goes away the stream
    // finishes.
    class Continuation {
    public:
        Continuation() = default;

        StreamYieldResult yield(T&& value) { return token_ ? token_->state->push(std::move(value)) : StreamYieldResult::terminated; }
        StreamYieldResult yield(const T& value) { return yield(T(value)); }

        void finish() {
            if (token_) token_->state->terminate(StreamTermination::finished);
        }

        // Finishes the stream as failed: buffered values are still delivered, then the end,
        // with `error` readable through `failure()`. A null error is a plain finish.
        void finish(std::exception_ptr error) {
            if (token_) token_->state->terminate(StreamTermination::finished, std::move(error));
        }

        // Runs once, outside every lock of the stream, on the thread that terminates it; at
        // once when the stream has already ended. The handler must not keep its setter alive.
        void setOnTermination(std::function<void(StreamTermination)> handler) {
            if (token_) token_->state->setOnTermination(std::move(handler));
        }

        // Runs once, outside every lock of the stream, as soon as the buffer holds fewer than its
        // limit (at once when it does now) or the stream has ended: a producer refused under
        // `refuseWhenFull` waits for it instead of losing its value. It replaces an earlier one
        // that has not run.
        void setOnRoom(std::function<void()> handler) {
            if (token_) token_->state->setOnRoom(std::move(handler));
            else if (handler) handler();
        }

        bool isTerminated() const {
            if (!token_) return true;
            std::lock_guard lock(token_->state->mutex);
            return token_->state->termination.has_value();
        }

    private:
        friend class BoundedStream;
        explicit Continuation(std::shared_ptr<ProducerToken> token) : token_(std::move(token)) {}
        std::shared_ptr<ProducerToken> token_;
    };

private:
    struct ProducerToken {
        explicit ProducerToken(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~ProducerToken() { state->terminate(StreamTermination::finished); }
        ProducerToken(const ProducerToken&) = delete;
        ProducerToken& operator=(const ProducerToken&) = delete;
        std::shared_ptr<State> state;
    };

    struct State : std::enable_shared_from_this<State> {
        explicit State(StreamBuffering b) : buffering(b) {}

        std::mutex mutex;
        std::condition_variable available;
        StreamBuffering buffering;
        std::deque<T> buffer;
        std::optional<StreamTermination> termination;
        std::exception_ptr failure;
        bool consumerBusy = false;
        // An asynchronous consumer waiting on an empty buffer.
        std::function<void(std::optional<T>)> waiter;
        std::function<void(StreamTermination)> onTermination;
        std::function<void()> onRoom;

        void claimConsumer() {
            if (consumerBusy) throw std::logic_error("a stream has one consumer at a time");
            consumerBusy = true;
        }

        std::optional<T> popLocked() {
            if (buffer.empty()) return std::nullopt;
            std::optional<T> value(std::move(buffer.front()));
            buffer.pop_front();
            return value;
        }

        // Pops under `lock`, releases it, and then tells a producer waiting for room that there
        // is room now.
        std::optional<T> popUnlocking(std::unique_lock<std::mutex>& lock) {
            auto value = popLocked();
            std::function<void()> room;
            if (onRoom && buffer.size() < buffering.limit) room = std::exchange(onRoom, nullptr);
            lock.unlock();
            if (room) room();
            return value;
        }

        void setOnRoom(std::function<void()> handler) {
            std::unique_lock lock(mutex);
            if (!termination && buffer.size() >= buffering.limit) {
                onRoom = std::move(handler);
                return;
            }
            lock.unlock();
            if (handler) handler();
        }

        StreamYieldResult push(T&& value) {
            std::unique_lock lock(mutex);
            if (termination) return StreamYieldResult::terminated;
            if (waiter) {
                auto resume = std::move(waiter);
                waiter = nullptr;
                consumerBusy = false;
                lock.unlock();
                resume(std::optional<T>(std::move(value)));
                return StreamYieldResult::enqueued;
            }
            auto result = StreamYieldResult::enqueued;
            if (buffer.size() >= buffering.limit) {
                switch (buffering.kind) {
                case StreamBuffering::Kind::keepOldest: return StreamYieldResult::dropped;
                case StreamBuffering::Kind::refuseWhenFull: return StreamYieldResult::refused;
                case StreamBuffering::Kind::keepNewest:
                    if (buffer.empty()) return StreamYieldResult::dropped;  // a zero limit keeps nothing
                    buffer.pop_front();
                    result = StreamYieldResult::dropped;
                    break;
                }
            }
            buffer.push_back(std::move(value));
            lock.unlock();
            available.notify_one();
            return result;
        }

        void terminate(StreamTermination how, std::exception_ptr error = nullptr) {
            std::function<void(std::optional<T>)> resume;
            std::function<void(StreamTermination)> handler;
            std::function<void()> room;
            std::deque<T> discarded;
            {
                std::lock_guard lock(mutex);
                if (termination) return;
                termination = how;
                failure = std::move(error);
                if (how == StreamTermination::cancelled) discarded.swap(buffer);
                resume = std::move(waiter);
                waiter = nullptr;
                if (resume) consumerBusy = false;
                handler = std::move(onTermination);
                onTermination = nullptr;
                room = std::exchange(onRoom, nullptr);
            }
            available.notify_all();
            if (resume) resume(std::nullopt);
            if (handler) handler(how);
            if (room) room();
        }

        void setOnTermination(std::function<void(StreamTermination)> handler) {
            std::unique_lock lock(mutex);
            if (termination) {
                auto how = *termination;
                lock.unlock();
                if (handler) handler(how);
                return;
            }
            onTermination = std::move(handler);
        }

        template <class Handler>
        static void startWait(const std::shared_ptr<State>& state, Handler&& handler) {
            namespace asio = boost::asio;
            // Keeps the handler's executor from running out of work while the consumer waits.
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            using Pending = std::pair<std::decay_t<Handler>, decltype(executor)>;
            auto pending = std::make_shared<Pending>(std::forward<Handler>(handler), executor);
            auto complete = [pending, slot](std::optional<T> value) mutable {
                auto run = [pending, slot, value = std::move(value)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(pending->first)(std::move(value));
                };
                asio::post(pending->second, std::move(run));
            };
            if (!state) {
                complete(std::nullopt);
                return;
            }
            std::unique_lock lock(state->mutex);
            state->claimConsumer();
            if (!state->buffer.empty() || state->termination) {
                state->consumerBusy = false;
                complete(state->popUnlocking(lock));
                return;
            }
            state->waiter = complete;
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
                    if (auto strong = weak.lock()) strong->terminate(StreamTermination::cancelled);
                });
            }
        }
    };

    explicit BoundedStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    boost::asio::awaitable<std::optional<T>> nextInCoroutine() {
        auto state = state_;
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (state && cancellation.cancelled() != boost::asio::cancellation_type::none) {
            {
                std::unique_lock lock(state->mutex);
                if (!state->buffer.empty() && !state->consumerBusy) co_return state->popUnlocking(lock);
            }
            state->terminate(StreamTermination::cancelled);
            co_return std::nullopt;
        }
        // Each part named first: GCC 12 destroys temporaries made inside a co_await twice.
        auto initiation = [state](auto handler) { State::startWait(state, std::move(handler)); };
        auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
            std::move(initiation), boost::asio::use_awaitable);
        auto value = co_await std::move(waiting);
        co_return value;
    }

    std::shared_ptr<State> state_;
};

}  // namespace velto
