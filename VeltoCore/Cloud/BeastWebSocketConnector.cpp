#include "VeltoCore/Cloud/BeastWebSocketConnector.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "VeltoCore/Cloud/BeastTLSConnection.h"
#include "VeltoCore/Cloud/CloudEnvelope.h"
#include "VeltoCore/Cloud/NetworkTransportError.h"
#include "VeltoCore/Cloud/SocketSendQueue.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"
#include "VeltoCore/Files/FileNameText.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoCore/Support/TaskCompletion.h"

namespace velto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

static_assert(BeastWebSocketTransport::maxMessageBytes == CloudEnvelope::maxBytes);

WebSocketTransportError networkError(NetworkTransportError::Case failure) {
    return WebSocketTransportError::network(NetworkTransportError(failure).what());
}

WebSocketTransportError closedBySelf() { return WebSocketTransportError::closed(1000, "closed"); }

constexpr const char* unreadableData = "The server sent data that cannot be read.";

// Codes a close frame may carry; anything else goes out as a normal close.
bool isSendableCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A close frame's reason holds at most 123 bytes; the cut falls between whole characters.
std::string fittedCloseReason(std::string reason) {
    constexpr std::size_t limit = 123;
    if (reason.size() <= limit) return reason;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason.resize(end);
    return reason;
}

}  // namespace

class BeastWebSocketTransport::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Strand strand, std::shared_ptr<asio::ssl::context> context,
               std::shared_ptr<const BeastTransportOptions> options)
        : strand_(std::move(strand)), context_(std::move(context)), options_(std::move(options)),
          socket_(strand_, *context_), writeTimer_(strand_) {}

    const Strand& strand() const { return strand_; }

    asio::awaitable<void> open(beast_tls::Target target, std::map<std::string, std::string> headers,
                               std::chrono::steady_clock::time_point deadline) {
        try {
            co_await beast_tls::open(socket_.next_layer(), *options_, target, deadline);
        } catch (const NetworkTransportError& error) {
            throw WebSocketTransportError::network(error.what());
        }
        socket_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "Morrowglint-Host");
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        websocket::response_type response;
        boost::system::error_code error;
        co_await socket_.async_handshake(response, target.hostField, target.resource,
                                         asio::redirect_error(asio::use_awaitable, error));
        if (error == websocket::error::upgrade_declined) {
            auto status = response.result_int();
            if (status == 401 || status == 403) throw WebSocketTransportError::unauthorized();
            throw WebSocketTransportError::network("The server refused the WebSocket connection (HTTP " +
                                                   std::to_string(status) + ").");
        }
        if (error) throw networkError(beast_tls::caseOf(error));
        // From here on the WebSocket keeps its own time: none while idle (the signalling client
        // pings), a bounded wait for the server's answer to a close; each write has its own.
        beast::get_lowest_layer(socket_).expires_never();
        socket_.set_option(websocket::stream_base::timeout{options_->closeTimeout, websocket::stream_base::none(), false});
        // Messages of any size: what is over the envelope's limit is read in parts and dropped.
        // Only a length no frame header may state (the top bit set) fails the connection.
        socket_.read_message_max(std::numeric_limits<std::int64_t>::max());
    }

    asio::awaitable<void> send(std::string text) {
        if (closed_) throw endedError();
        auto pending = std::make_shared<PendingWrite>(std::move(text), strand_);
        writes_.push_back(pending);
        startWriting();
        co_await pending->done.wait();
    }

    // The read runs apart from its caller, so that a close can end the caller's wait at once
    // while the read itself goes on to take the server's answer to the close.
    asio::awaitable<std::string> receive() {
        if (closed_) throw endedError();
        if (read_) throw WebSocketTransportError::network("Another receive is already waiting.");
        auto pending = std::make_shared<PendingRead>(strand_);
        read_ = pending;
        asio::co_spawn(strand_, [self = shared_from_this(), pending] { return self->readMessage(pending); }, asio::detached);
        co_await pending->done.wait();
        co_return std::move(pending->text);
    }

    // The first call wins and does not wait: a receive under way ends now with this close. The
    // close frame follows a write already under way; when that write is stuck (the server takes
    // no data) no close frame can pass it, and the socket is dropped instead.
    void close(int code, std::string reason) {
        if (closed_) return;
        closed_ = true;
        failQueuedWrites();
        closeFrame_ = websocket::close_reason(static_cast<websocket::close_code>(isSendableCloseCode(code) ? code : 1000),
                                              fittedCloseReason(std::move(reason)));
        failPendingRead(std::make_exception_ptr(closedAsAsked()));
        if (writeInFlight_) {
            noteSendProgress();
            if (std::chrono::steady_clock::now() - lastSendProgress_ >= stallCheck()) {
                dropUnclosable();
                return;
            }
        }
        startWriting();
    }

    // The transport is gone. A close already under way still reaches the server (the close
    // timeout bounds it); otherwise the socket closes and every pending operation ends.
    void release() {
        if (closeFrame_ && writing_) return;
        abort();
    }

    void abort() {
        closed_ = true;
        failQueuedWrites();
        failPendingRead(std::make_exception_ptr(endedError()));
        beast::get_lowest_layer(socket_).close();
    }

private:
    struct PendingWrite {
        PendingWrite(std::string text, const Strand& strand) : text(std::move(text)), done(strand) {}
        std::string text;
        TaskCompletion done;
    };
    struct PendingRead {
        explicit PendingRead(const Strand& strand) : done(strand) {}
        std::string text;
        TaskCompletion done;
    };

    // What a send or receive after the end meets: the time-out that dropped the connection, or
    // this side's close.
    WebSocketTransportError endedError() const {
        return writeTimedOut_ ? networkError(NetworkTransportError::Case::timedOut) : closedBySelf();
    }

    WebSocketTransportError closedAsAsked() const {
        return WebSocketTransportError::closed(closeFrame_->code,
                                               std::string(closeFrame_->reason.data(), closeFrame_->reason.size()));
    }

    void failQueuedWrites() {
        auto error = std::make_exception_ptr(endedError());
        for (auto& write : writes_) write->done.complete(error);
        writes_.clear();
    }

    void failPendingRead(std::exception_ptr error) {
        if (auto pending = std::exchange(read_, nullptr)) pending->done.complete(error);
    }

    asio::awaitable<void> readMessage(std::shared_ptr<PendingRead> pending) {
        std::optional<std::string> text;
        boost::system::error_code error;
        bool abandoned = false;
        while (!text && !error && !abandoned) {
            // A message in parts: one over the limit is let go as it comes in, so that even a
            // huge one costs no more than a part's worth of memory, and the next one is read.
            beast::flat_buffer buffer;
            std::uint64_t size = 0;
            bool dropping = false;
            do {
                auto room = dropping ? readPartBytes : std::min(readPartBytes, maxMessageBytes + 1 - buffer.size());
                size += co_await socket_.async_read_some(buffer, room, asio::redirect_error(asio::use_awaitable, error));
                // After a close the read is the close's: Beast takes the server's answer itself.
                if (error || closed_) break;
                if (buffer.size() > maxMessageBytes) dropping = true;
                if (dropping) buffer.consume(buffer.size());
            } while (!socket_.is_message_done());
            if (error) break;
            if (closed_) {
                abandoned = true;
                break;
            }
            if (dropping) {
                log_.notice("dropped a signalling frame of " + std::to_string(size) + " bytes (over " +
                            std::to_string(maxMessageBytes) + ")");
                continue;
            }
            text = beast::buffers_to_string(buffer.data());
        }
        if (read_ == pending) read_.reset();
        if (pending->done.isDone()) co_return;
        if (abandoned) {
            pending->done.complete(std::make_exception_ptr(endedError()));
        } else if (error) {
            pending->done.complete(std::make_exception_ptr(failure(error)));
        } else if (socket_.got_binary() && !fileNameText::isValidUTF8(*text)) {
            pending->done.complete(
                std::make_exception_ptr(WebSocketTransportError::network("invalid UTF-8 in binary WebSocket frame")));
        } else {
            pending->text = std::move(*text);
            pending->done.complete();
        }
    }

    // How often a write that waits is looked at: a second at the default time-out. A close
    // behind a write that has taken no data for this long cannot go out.
    std::chrono::steady_clock::duration stallCheck() const {
        return std::clamp<std::chrono::steady_clock::duration>(options_->writeTimeout / 35, std::chrono::milliseconds(10),
                                                               std::chrono::seconds(1));
    }

    // The server takes data when the kernel's count of acknowledged bytes moves or nothing
    // waits for it. Filling this side's own buffers is no progress: the time-out runs from
    // the last data the server took, not from when the write that blocked began.
    void noteSendProgress() {
        auto now = std::chrono::steady_clock::now();
        auto kernel = socketsendqueue::snapshot(beast::get_lowest_layer(socket_).socket().native_handle());
        if (!kernel) {
            lastSendProgress_ = now;
            return;
        }
        if (kernel->bytesWaiting == 0 || kernel->bytesAcknowledged != lastAcknowledged_) lastSendProgress_ = now;
        lastAcknowledged_ = kernel->bytesAcknowledged;
    }

    void writeStarted() {
        noteSendProgress();
        writeInFlight_ = true;
        if (watching_) return;
        watching_ = true;
        watchWrite();
    }

    void writeEnded() { writeInFlight_ = false; }

    // While a write waits: past the write time-out without progress the connection is dropped;
    // with a close behind it, already after one look that found no progress.
    void watchWrite() {
        auto now = std::chrono::steady_clock::now();
        auto deadline = lastSendProgress_ + options_->writeTimeout;
        writeTimer_.expires_at(std::min(now + stallCheck(), deadline));
        writeTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (error || !self) return;
            if (!self->writeInFlight_ || self->dropped_) {
                self->watching_ = false;
                return;
            }
            self->noteSendProgress();
            auto idle = std::chrono::steady_clock::now() - self->lastSendProgress_;
            if (idle >= self->options_->writeTimeout) {
                self->watching_ = false;
                self->writeTimedOut();
            } else if (self->closeFrame_ && idle >= self->stallCheck()) {
                self->watching_ = false;
                self->dropUnclosable();
            } else {
                self->watchWrite();
            }
        });
    }

    // No data has reached the server for the whole write time-out: it no longer reads, and no
    // close frame could pass either. Dropping the socket ends every pending operation.
    void writeTimedOut() {
        log_.notice("the signalling server has taken no data for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_->writeTimeout).count()) +
                    " s; dropping the connection");
        writeTimedOut_ = true;
        dropped_ = true;
        abort();
    }

    void dropUnclosable() {
        log_.notice("the signalling server takes no data, so no close can reach it; dropping the connection");
        dropped_ = true;
        abort();
    }

    void startWriting() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(strand_, [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
    }

    // The one writer: queued texts in order, then the close frame once asked for.
    asio::awaitable<void> writeLoop() {
        while (!writes_.empty()) {
            auto next = writes_.front();
            writes_.pop_front();
            socket_.text(true);
            boost::system::error_code error;
            writeStarted();
            co_await socket_.async_write(asio::buffer(next->text), asio::redirect_error(asio::use_awaitable, error));
            writeEnded();
            next->done.complete(error ? std::make_exception_ptr(failure(error)) : nullptr);
        }
        if (closeFrame_ && !closing_ && !dropped_) {
            closing_ = true;
            boost::system::error_code error;
            // The close time-out bounds the wait for the server's answer once the frame is out;
            // the watch covers a frame that cannot get out.
            writeStarted();
            co_await socket_.async_close(*closeFrame_, asio::redirect_error(asio::use_awaitable, error));
            writeEnded();
            beast::get_lowest_layer(socket_).close();
        }
        writing_ = false;
    }

    // How a failed read or write is reported: a close by the server with its code and reason
    // (1008 refuses the account), everything else as a network failure.
    WebSocketTransportError failure(const boost::system::error_code& error) const {
        bool serverClosed = socket_.reason().code != websocket::close_code::none;
        // Closed by this side while waiting: the server's answer to the close when it came,
        // otherwise the close this side sent.
        if (closeFrame_ && !serverClosed && (error == asio::error::operation_aborted || error == websocket::error::closed)) {
            return closedAsAsked();
        }
        if (writeTimedOut_) return networkError(NetworkTransportError::Case::timedOut);
        if (error == websocket::error::closed || (closeFrame_ && serverClosed && error == asio::error::operation_aborted)) {
            const auto& reason = socket_.reason();
            int code = serverClosed ? static_cast<int>(reason.code) : 1005;
            if (code == 1008) return WebSocketTransportError::unauthorized();
            std::string text(reason.reason.data(), reason.reason.size());
            if (!fileNameText::isValidUTF8(text)) text.clear();
            return WebSocketTransportError::closed(code, std::move(text));
        }
        // On an open connection a WebSocket or TLS fault means that the server's data cannot be
        // followed. (Beast may report the failure of the closing that follows a bad frame.)
        auto failureCase = beast_tls::caseOf(error);
        if (error.category() == websocket::make_error_code(websocket::error::closed).category() ||
            failureCase == NetworkTransportError::Case::tls) {
            return WebSocketTransportError::network(unreadableData);
        }
        return networkError(failureCase);
    }

    Strand strand_;
    std::shared_ptr<asio::ssl::context> context_;
    std::shared_ptr<const BeastTransportOptions> options_;
    websocket::stream<beast_tls::Stream> socket_;
    asio::steady_timer writeTimer_;  // the watch over a write that waits
    std::chrono::steady_clock::time_point lastSendProgress_ = std::chrono::steady_clock::now();
    std::uint64_t lastAcknowledged_ = 0;
    std::deque<std::shared_ptr<PendingWrite>> writes_;
    std::shared_ptr<PendingRead> read_;  // the receive that waits, if any
    std::optional<websocket::close_reason> closeFrame_;
    bool closed_ = false;
    bool writing_ = false;
    bool writeInFlight_ = false;
    bool watching_ = false;
    bool closing_ = false;
    bool dropped_ = false;
    bool writeTimedOut_ = false;
    Log log_{logsubsystem::core, "cloud"};
};

BeastWebSocketConnector::BeastWebSocketConnector(Executor executor, BeastTransportOptions options)
    : executor_(std::move(executor)),
      options_(std::make_shared<const BeastTransportOptions>(std::move(options))),
      context_(beast_tls::makeClientContext(*options_)) {}

asio::awaitable<std::shared_ptr<WebSocketTransport>> BeastWebSocketConnector::connect(
    boost::urls::url url, std::map<std::string, std::string> headers) {
    beast_tls::Target target;
    try {
        target = beast_tls::Target::of(url, "wss");
    } catch (const NetworkTransportError& error) {
        throw WebSocketTransportError::network(error.what());
    }
    for (const auto& [name, value] : headers) {
        if (!beast_tls::isSafeHeaderText(name) || !beast_tls::isSafeHeaderText(value)) {
            throw networkError(NetworkTransportError::Case::invalidRequest);
        }
    }
    auto connection = std::make_shared<BeastWebSocketTransport::Connection>(asio::make_strand(executor_), context_, options_);
    auto deadline = std::chrono::steady_clock::now() + options_->connectTimeout;
    auto opening = callOn(connection->strand(), [connection, target, headers = std::move(headers), deadline]() mutable {
        return connection->open(std::move(target), std::move(headers), deadline);
    });
    co_await std::move(opening);
    co_return std::make_shared<BeastWebSocketTransport>(std::move(connection));
}

BeastWebSocketTransport::BeastWebSocketTransport(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

BeastWebSocketTransport::~BeastWebSocketTransport() {
    asio::dispatch(connection_->strand(), [connection = connection_] { connection->release(); });
}

asio::awaitable<void> BeastWebSocketTransport::send(std::string text) {
    auto connection = connection_;
    auto call = callOn(connection->strand(), [connection, text = std::move(text)]() mutable {
        return connection->send(std::move(text));
    });
    co_await std::move(call);
}

asio::awaitable<std::string> BeastWebSocketTransport::receive() {
    auto connection = connection_;
    auto call = callOn(connection->strand(), [connection] { return connection->receive(); });
    auto text = co_await std::move(call);
    co_return text;
}

asio::awaitable<void> BeastWebSocketTransport::close(int code, std::string reason) {
    auto connection = connection_;
    auto call = callOn(connection->strand(), [connection, code, reason = std::move(reason)]() mutable -> asio::awaitable<void> {
        connection->close(code, std::move(reason));
        co_return;
    });
    co_await std::move(call);
}

}  // namespace velto
