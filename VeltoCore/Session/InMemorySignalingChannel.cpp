/*
 * Joins two channel ends through one shared Link, which holds the closed flag and the writing side
 * of both incoming streams. send() yields into the other end's stream, while close(), fail() and
 * an overrun all go through Link::end(), so both ends finish together.
 */
#include "VeltoCore/Session/InMemorySignalingChannel.h"

#include <stdexcept>

namespace velto {

struct InMemorySignalingChannel::Link {
    // Guards `closed`, `toSide` and also the `starts_` of both ends.
    std::mutex mutex;
    bool closed = false;
    // Where each side's incoming messages are yielded, by side.
    IncomingStream::Continuation toSide[2];

    // Only the first call counts: a close() after fail() does not replace the error. A null error
    // is a normal end.
    void end(std::exception_ptr error) {
        IncomingStream::Continuation ends[2];
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            ends[0] = toSide[0];
            ends[1] = toSide[1];
        }
        // Done after the lock is released, so that whatever finishing sets off can take the mutex
        // again.
        for (auto& c : ends) c.finish(error);
    }
};

std::pair<std::shared_ptr<InMemorySignalingChannel>, std::shared_ptr<InMemorySignalingChannel>>
InMemorySignalingChannel::makePair() {
    auto link = std::make_shared<Link>();
    auto [firstIncoming, toFirst] = IncomingStream::make(StreamBuffering::keepOldest(maxBufferedMessages));
    auto [secondIncoming, toSecond] = IncomingStream::make(StreamBuffering::keepOldest(maxBufferedMessages));
    link->toSide[0] = std::move(toFirst);
    link->toSide[1] = std::move(toSecond);
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<InMemorySignalingChannel> first(new InMemorySignalingChannel(link, 0, std::move(firstIncoming)));
    std::shared_ptr<InMemorySignalingChannel> second(new InMemorySignalingChannel(link, 1, std::move(secondIncoming)));
    return {std::move(first), std::move(second)};
}

boost::asio::awaitable<void> InMemorySignalingChannel::start() {
    std::lock_guard lock(link_->mutex);
    // Counted before the closed check, so a start that throws is counted too. The body runs only
    // when the awaitable is awaited.
    ++starts_;
    if (link_->closed) throw std::runtime_error("signalling channel closed");
    co_return;
}

boost::asio::awaitable<void> InMemorySignalingChannel::send(SignalingMessage message) {
    IncomingStream::Continuation target;
    {
        std::lock_guard lock(link_->mutex);
        if (link_->closed) throw std::runtime_error("signalling channel closed");
        // Side 0 writes to side 1 and the reverse.
        target = link_->toSide[1 - side_];
    }
    // A message that is not queued breaks the channel for both ends, rather than leaving a gap in
    // the order.
    if (target.yield(std::move(message)) != StreamYieldResult::enqueued) {
        auto error = std::make_exception_ptr(std::runtime_error("signalling reader fell behind"));
        link_->end(error);
        std::rethrow_exception(error);
    }
    co_return;
}

boost::asio::awaitable<void> InMemorySignalingChannel::close() {
    link_->end(nullptr);
    co_return;
}

void InMemorySignalingChannel::fail(std::exception_ptr error) { link_->end(std::move(error)); }

int InMemorySignalingChannel::startCount() const {
    std::lock_guard lock(link_->mutex);
    return starts_;
}

bool InMemorySignalingChannel::isClosed() const {
    std::lock_guard lock(link_->mutex);
    return link_->closed;
}

}  // namespace velto
