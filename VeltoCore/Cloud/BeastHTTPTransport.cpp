/*
 * Carries out an HTTPS request as a coroutine: it checks the request, opens a TLS connection,
 * writes the message, reads one answer and closes the socket. send does the checks, enters an
 * Exchange in the shared list and runs it on a strand of its own. The destructor reaches running
 * exchanges through that list and has them abort on their strands. The shared state is held by
 * pointer, so a suspended send can outlive the transport object.
 */
#include "VeltoCore/Cloud/BeastHTTPTransport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/BeastTLSConnection.h"
#include "VeltoCore/Cloud/NetworkTransportError.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Body = http::vector_body<std::uint8_t>;

constexpr std::size_t maxHeaderBytes = 16 * 1024;

// A method is an HTTP token: letters and a few marks, nothing that could end the line.
bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Beast's HTTP errors share one category, so any one of them serves to find it. The two exceptions
// mean that the server hung up early, which caseOf reports as a lost connection.
bool isHTTPParseError(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_version).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace

// lock guards ended and inFlight. options and context are filled in by the constructor and only
// read afterwards, so they are used without it.
struct BeastHTTPTransport::Shared {
    std::shared_ptr<const BeastTransportOptions> options;
    std::shared_ptr<asio::ssl::context> context;
    std::mutex lock;
    bool ended = false;
    std::list<std::weak_ptr<Exchange>> inFlight;
};

// One request on its own connection and strand.
class BeastHTTPTransport::Exchange {
public:
    Exchange(Strand strand, std::shared_ptr<asio::ssl::context> context)
        : strand_(std::move(strand)), context_(std::move(context)), stream_(strand_, *context_) {}

    const Strand& strand() const { return strand_; }

    asio::awaitable<HTTPAnswer> run(const BeastTransportOptions& options, beast_tls::Target target, HTTPRequest request) {
        // A fixed point in time, not a span for each step: open leaves it set on the socket, so
        // writing and reading get what is left. With a 30 s time-out and 4 s spent connecting, 26
        // s remain.
        auto deadline = std::chrono::steady_clock::now() + request.timeout;
        try {
            co_await beast_tls::open(stream_, options, target, deadline);
        } catch (const NetworkTransportError&) {
            if (cancelled_) throw NetworkTransportError(NetworkTransportError::Case::cancelled);
            throw;
        }

        http::request<Body> message;
        auto verb = http::string_to_verb(request.method);
        if (verb == http::verb::unknown) {
            // message.method throws for verb::unknown, so a method Beast does not know is sent as
            // its text.
            message.method_string(request.method);
        } else {
            message.method(verb);
        }
        message.target(target.resource);
        message.version(11);
        message.set(http::field::host, target.hostField);
        message.set(http::field::user_agent, "Morrowglint-Host");
        // set replaces an earlier field of the same name, so the request may override Host and
        // User-Agent but not Connection, which is set after the loop.
        for (const auto& [name, value] : request.headers.fields()) message.set(name, value);
        message.set(http::field::connection, "close");
        if (request.body) message.body() = std::move(*request.body);
        // Works out Content-Length from the method and the body, so both must be final by now.
        message.prepare_payload();

        boost::system::error_code error;
        co_await http::async_write(stream_, message, asio::redirect_error(asio::use_awaitable, error));
        if (error) fail(error);

        beast::flat_buffer buffer;
        http::response_parser<Body> parser;
        parser.header_limit(maxHeaderBytes);
        // The smaller limit wins: a request that allows 600 MiB is still held to 512 MiB.
        parser.body_limit(std::min(request.maxBodyBytes, largestBodyBytes));
        co_await http::async_read(stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        // A server that ends the connection without TLS's own close after a complete answer
        // is common and harmless.
        if (error && !(parser.is_done() && beast_tls::caseOf(error) == NetworkTransportError::Case::connectionLost)) {
            // header_limit and body_limit belong to the parse category too; the second test lets
            // them pass on to fail as tooLarge.
            if (isHTTPParseError(error) && beast_tls::caseOf(error) != NetworkTransportError::Case::tooLarge) {
                throw AccountClientError::transport("Non-HTTP response received");
            }
            fail(error);
        }
        beast::get_lowest_layer(stream_).close();

        auto response = parser.release();
        HTTPAnswer answer;
        answer.response.statusCode = static_cast<int>(response.result_int());
        for (const auto& field : response) {
            answer.response.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        answer.response.url = std::move(request.url);
        answer.data = std::move(response.body());
        co_return answer;
    }

    // The transport is gone: the socket closes and the request ends as cancelled.
    void abort() {
        // Set before closing, so that the operation which the close interrupts finds the flag and
        // reports cancelled. Both steps must run on the strand.
        cancelled_ = true;
        beast::get_lowest_layer(stream_).close();
    }

private:
    [[noreturn]] void fail(const boost::system::error_code& error) const {
        throw NetworkTransportError(cancelled_ ? NetworkTransportError::Case::cancelled : beast_tls::caseOf(error));
    }

    Strand strand_;
    std::shared_ptr<asio::ssl::context> context_;
    beast_tls::Stream stream_;
    bool cancelled_ = false;
};

BeastHTTPTransport::BeastHTTPTransport(Executor executor, BeastTransportOptions options)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {
    shared_->options = std::make_shared<const BeastTransportOptions>(std::move(options));
    shared_->context = beast_tls::makeClientContext(*shared_->options);
}

BeastHTTPTransport::~BeastHTTPTransport() {
    std::lock_guard guard(shared_->lock);
    // Set under the same lock as the walk, so a concurrent send is either in the list by now or
    // sees ended and throws. The captured pointer keeps an exchange alive until its abort has run;
    // the destructor does not wait for that.
    shared_->ended = true;
    for (auto& weak : shared_->inFlight) {
        if (auto exchange = weak.lock()) {
            asio::dispatch(exchange->strand(), [exchange] { exchange->abort(); });
        }
    }
    shared_->inFlight.clear();
}

asio::awaitable<HTTPAnswer> BeastHTTPTransport::send(HTTPRequest request) {
    if (!request.url) throw NetworkTransportError(NetworkTransportError::Case::cannotConnect);
    auto target = beast_tls::Target::of(*request.url, "https");
    bool safe = isToken(request.method);
    for (const auto& [name, value] : request.headers.fields()) {
        safe = safe && isToken(name) && beast_tls::isSafeHeaderText(value);
    }
    if (!safe) throw NetworkTransportError(NetworkTransportError::Case::invalidRequest);

    // The transport may be destroyed while this coroutine is suspended, so after the first
    // co_await it uses this copy and no members.
    auto shared = shared_;
    auto exchange = std::make_shared<Exchange>(asio::make_strand(executor_), shared->context);
    {
        std::lock_guard guard(shared->lock);
        if (shared->ended) throw NetworkTransportError(NetworkTransportError::Case::cancelled);
        // The list holds weak pointers, so finished exchanges are freed at once; their empty
        // entries stay until a later send clears them here.
        std::erase_if(shared->inFlight, [](const auto& weak) { return weak.expired(); });
        shared->inFlight.push_back(exchange);
    }
    auto call = callOn(exchange->strand(), [exchange, shared, target = std::move(target), request = std::move(request)]() mutable {
        return exchange->run(*shared->options, std::move(target), std::move(request));
    });
    auto answer = co_await std::move(call);
    co_return answer;
}

}  // namespace velto
