#include "VeltoCore/Cloud/BeastWebSocketConnector.h"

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
        if (closed_) throw closedBySelf();
        auto pending = std::make_shared<PendingWrite>(std::move(text), strand_);
        writes_.push_back(pending);
        startWriting();
        co_await pending->done.wait();
    }

    asio::awaitable<std::string> receive() {
        if (closed_) throw closedBySelf();
        if (reading_) throw WebSocketTransportError::network("Another receive is already waiting.");
        reading_ = true;
        std::optional<std::string> text;
        boost::system::error_code error;
        while (!text && !error) {
            // A message in parts: one over the limit is let go as it comes in, so that even a
            // huge one costs no more than a part's worth of memory, and the next one is read.
            beast::flat_buffer buffer;
            std::uint64_t size = 0;
            bool dropping = false;
            do {
                auto room = dropping ? readPartBytes : std::min(readPartBytes, maxMessageBytes + 1 - buffer.size());
                size += co_await socket_.async_read_some(buffer, room, asio::redirect_error(asio::use_awaitable, error));
                if (error) break;
                if (buffer.size() > maxMessageBytes) dropping = true;
                if (dropping) buffer.consume(buffer.size());
            } while (!socket_.is_message_done());
            if (error) break;
            if (dropping) {
                log_.notice("dropped a signalling frame of " + std::to_string(size) + " bytes (over " +
                            std::to_string(maxMessageBytes) + ")");
                continue;
            }
            text = beast::buffers_to_string(buffer.data());
        }
        reading_ = false;
        if (error) throw failure(error);
        if (socket_.got_binary() && !fileNameText::isValidUTF8(*text)) {
            throw WebSocketTransportError::network("invalid UTF-8 in binary WebSocket frame");
        }
        co_return std::move(*text);
    }

    // The first call wins; the close frame follows any write already under way.
    void close(int code, std::string reason) {
        if (closed_) return;
        closed_ = true;
        failQueuedWrites();
        closeFrame_ = websocket::close_reason(static_cast<websocket::close_code>(isSendableCloseCode(code) ? code : 1000),
                                              fittedCloseReason(std::move(reason)));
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
        beast::get_lowest_layer(socket_).close();
    }

    // A write that has not ended by its deadline: the server no longer takes data, and no
    // close frame could pass either. Dropping the socket ends every pending operation.
    void writeTimedOut() {
        log_.notice("a write to the signalling server took over " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_->writeTimeout).count()) +
                    " s; dropping the connection");
        writeTimedOut_ = true;
        abort();
    }

private:
    struct PendingWrite {
        PendingWrite(std::string text, const Strand& strand) : text(std::move(text)), done(strand) {}
        std::string text;
        TaskCompletion done;
    };

    void failQueuedWrites() {
        auto error = std::make_exception_ptr(writeTimedOut_ ? networkError(NetworkTransportError::Case::timedOut) : closedBySelf());
        for (auto& write : writes_) write->done.complete(error);
        writes_.clear();
    }

    // Arms the deadline of the write that starts now; disarmed once that write has ended.
    void armWriteDeadline() {
        auto write = ++writeSerial_;
        writeTimer_.expires_after(options_->writeTimeout);
        writeTimer_.async_wait([weak = weak_from_this(), write](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (error || !self || self->writeSerial_ != write) return;
            self->writeTimedOut();
        });
    }

    void disarmWriteDeadline() {
        ++writeSerial_;
        writeTimer_.cancel();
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
            armWriteDeadline();
            co_await socket_.async_write(asio::buffer(next->text), asio::redirect_error(asio::use_awaitable, error));
            disarmWriteDeadline();
            next->done.complete(error ? std::make_exception_ptr(failure(error)) : nullptr);
        }
        if (closeFrame_ && !closing_) {
            closing_ = true;
            boost::system::error_code error;
            // The close time-out bounds the wait for the server's answer once the frame is out;
            // the write's own deadline covers a turn behind a write that does not end.
            armWriteDeadline();
            co_await socket_.async_close(*closeFrame_, asio::redirect_error(asio::use_awaitable, error));
            disarmWriteDeadline();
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
            return WebSocketTransportError::closed(closeFrame_->code,
                                                   std::string(closeFrame_->reason.data(), closeFrame_->reason.size()));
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
    asio::steady_timer writeTimer_;
    std::uint64_t writeSerial_ = 0;  // which write the armed deadline belongs to
    std::deque<std::shared_ptr<PendingWrite>> writes_;
    std::optional<websocket::close_reason> closeFrame_;
    bool closed_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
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
