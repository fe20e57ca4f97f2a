#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "VeltoCore/Session/SignalingChannel.h"

namespace velto {

// One end of a signalling channel whose other end is in the same process: what one end
// sends, the other reads from `incoming()`, in order. Closing either end ends both incoming
// streams. Made in pairs; usable from any thread.
class InMemorySignalingChannel final : public SignalingChannel {
public:
    // Messages that may wait for the reader of each end, as on the local network.
    static constexpr std::size_t maxBufferedMessages = 64;

    static std::pair<std::shared_ptr<InMemorySignalingChannel>, std::shared_ptr<InMemorySignalingChannel>> makePair();

    IncomingStream& incoming() override { return incoming_; }
    boost::asio::awaitable<void> start() override;
    // Throws std::runtime_error once either end is closed, or when the other end's reader has
    // fallen maxBufferedMessages behind (the channel then breaks).
    boost::asio::awaitable<void> send(SignalingMessage message) override;
    boost::asio::awaitable<void> close() override;

    // Breaks the channel: both ends' incoming streams end with `error`.
    void fail(std::exception_ptr error);

    int startCount() const;
    bool isClosed() const;

private:
    struct Link;
    InMemorySignalingChannel(std::shared_ptr<Link> link, int side, IncomingStream incoming)
        : link_(std::move(link)), side_(side), incoming_(std::move(incoming)) {}

    std::shared_ptr<Link> link_;
    int side_;
    IncomingStream incoming_;
    int starts_ = 0;
};

}  // namespace velto
