// The loopback cloud service of the tests: the account endpoints, the signalling WebSocket
// and the browser sign-in pages over TLS, on 127.0.0.1 at a port of the system's choice, or on
// the loopback address and port given.
//
//   velto-test-cloud <certificate.pem> <key.pem> [<address> <port>]
//
// It writes {"port":N} as its first line, then answers one line of JSON on its standard
// output for each command line read from its standard input, and ends when its input ends.
// Commands ({"op": ...}):
//   reset                        forget scripts, the request log and the connection count
//   token token device account   accept a bearer token for a device of an account
//   http path status body bodyBytes delayMs location
//                                answer `path` so from now on (a redirect, a slow or oversize answer)
//   requests, connections        what arrived: every HTTP request; TCP connections accepted
//   ws upgradeStatus withholdPong holdUpgrades
//                                refuse upgrades with that status; stop answering pings; keep
//                                upgrades waiting until holdUpgrades is set false again
//   stallReads stall afterPong   while stall is true, read nothing more: signalling connections
//                                after their current message (one already coming in is held
//                                unhandled), new connections after TLS; with afterPong the
//                                stall begins right after the service next answers a ping
//   waitStalled                  answers once a stall has begun, with its steady-clock time
//                                in nanoseconds (stalledAt)
//   waitUpgradeHeld              answers once an upgrade is kept waiting
//   links device                 every signalling connection of the device, oldest first: the
//                                frames it sent, and the close code and reason it ended with
//   waitLinksEnded device count  answers (as links) once that many of them have ended
//   authorize error              the authorization page reports this error instead of a token
//   waitDevice, waitDeviceGone device
//                                answers once the device's signalling connection is up, or gone
//   wsAction device action ...   on that device's connection: close (code, reason), drop,
//                                binary (hex), text (text, or bytes of filler), raw (hex: bytes
//                                written below the WebSocket, such as a broken frame)

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Writes two lowercase digits per byte, high half first, so the byte 0x4f becomes "4f" and the
// text is twice as long as the input.
std::string hex(const unsigned char* bytes, std::size_t count) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Gives 64 hex digits for the 32-byte digest. The sign-in route uses it twice: to check the nonce
// and to derive a device ID from a public key.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

// The generator is static, so it is seeded once per process and each call continues the same
// sequence. 16 bytes give 32 characters.
std::string randomHex(std::size_t bytes) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::vector<unsigned char> data(bytes);
    for (auto& byte : data) byte = static_cast<unsigned char>(generator());
    return hex(data.data(), data.size());
}

// The time is in UTC and cut to whole seconds. The text takes 20 characters, which fits the buffer
// of 32 with its terminator.
std::string rfc3339(std::chrono::system_clock::time_point when) {
    auto seconds = std::chrono::system_clock::to_time_t(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
    return text;
}

// The results go into double-quoted attributes of the authorization page, so a quote inside a
// value must not end the attribute. Each input character is looked at once, so the ampersands
// added here are not escaped again.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A scripted answer for one path: it replaces the canned one until the next reset.
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::size_t bodyBytes = 0;  // when set, a body of this many bytes
    // In milliseconds; zero or less answers at once.
    int delayMilliseconds = 0;
    // When empty, the answer carries no Location header.
    std::string location;
};

// What the service knows of a device, kept in devices_ under its ID. The token command fills in
// only the account and the creation time, so a device made that way keeps the default kind, name
// and key below.
struct Device {
    std::string account;
    std::string kind = "host";
    std::string name = "Test device";
    std::string publicKey = "AAAA";
    std::string createdAt;
};

// Declared ahead because the session holds a reference to it. The session's methods that call into
// the service are defined after the class is complete.
class Service;

// One authenticated signalling connection.
class SignallingSession : public std::enable_shared_from_this<SignallingSession> {
public:
    // The WebSocket handshake must already be done when the socket is handed over. The service is
    // held by reference and has to outlive the session, and the session must be owned by a
    // shared_ptr because run() and enqueue() call shared_from_this().
    SignallingSession(Service& service, websocket::stream<Stream> socket, std::string device)
        : service_(service), socket_(std::move(socket)), device_(std::move(device)) {}

    const std::string& device() const { return device_; }
    // What the device sent on this connection and how it ended, for the `links` command.
    // Kept by the service after the connection is gone.
    std::shared_ptr<json> record = std::make_shared<json>(
        json{{"frames", json::array()}, {"ended", false}, {"closeCode", nullptr}, {"closeReason", nullptr}});
    // Reads frames until the connection ends, then reports the end to the service. serve() awaits
    // it, after attach().
    asio::awaitable<void> run();

    // One queued step for writeLoop(). What `data` means depends on the kind: the message for text
    // and binary, the reason for close, the bytes themselves for raw, and nothing for drop. `code`
    // is read for close alone.
    struct Outgoing {
        enum class Kind { text, binary, close, drop, raw } kind = Kind::text;
        std::string data;
        int code = 1000;
    };
    // Puts a step in the queue and starts a writer if none is running. A Beast WebSocket stream
    // takes one write at a time, so relayed frames, pongs and scripted actions all go through this
    // queue and leave in the order they were queued. Once the session has ended, new steps are
    // dropped.
    void enqueue(Outgoing outgoing) {
        if (ended_) return;
        outgoing_.push_back(std::move(outgoing));
        if (writing_) return;
        // Set before the writer is spawned, so that a second enqueue() made before the writer
        // first runs does not start another one.
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
    }
    // The 0 fills the close code, which text messages do not use.
    void sendText(const json& envelope) { enqueue({Outgoing::Kind::text, envelope.dump(), 0}); }

private:
    asio::awaitable<void> writeLoop();
    void handle(const std::string& text);

    Service& service_;
    websocket::stream<Stream> socket_;
    std::string device_;
    std::deque<Outgoing> outgoing_;
    // True from the moment a writer is spawned until writeLoop() finds nothing left to do.
    bool writing_ = false;
    // Set by run() when reading stops. It makes enqueue() ignore new steps and writeLoop() leave
    // its loop.
    bool ended_ = false;
};

// The connections, the canned answers and the state the commands script. Its coroutines and
// commands all run on the single thread that runs the io_context, so the members carry no lock;
// state can change only where a coroutine suspends. Code on another thread has to post to the
// context, as main() does for commands.
class Service {
public:
    // Opening, binding and listening throw boost::system::system_error on failure, for example
    // when the given port is taken; main() turns that into an exit status of 1.
    Service(asio::io_context& context, asio::ssl::context& tls, tcp::endpoint endpoint)
        : context_(context), tls_(tls), acceptor_(context) {
        acceptor_.open(endpoint.protocol());
        // Has to come before bind(). It lets a restarted service take a fixed port again while old
        // connections on it are still in TIME_WAIT.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }

    // Asks the acceptor and not the endpoint passed in, since that may hold port 0 and the system
    // picks the real number at bind().
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Takes connections one after another and returns for good on the first accept error.
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code error;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            // Counted at the TCP level, before TLS, so a client that breaks off the handshake is
            // counted too.
            ++connections_;
            // Each connection runs in its own coroutine, so a delayed, held or stalled one does
            // not keep others from being accepted.
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    // Runs on the service's thread; `reply` is called once with the answer.
    void command(const json& request, std::function<void(json)> reply);

    // The signalling side, used by the sessions.
    bool withholdsPong() const { return withholdPong_; }
    // Returns once reading is allowed again.
    asio::awaitable<void> readingAllowed() {
        // Checked again after every wake-up, because a new stall may have begun between the cancel
        // and the moment this coroutine runs.
        while (stallReads_) {
            // The timer serves as a signal. Its expiry is the largest time point, so in practice
            // the wait ends when setStallReads(false) cancels it; the resulting error is the
            // expected wake-up and is ignored. The shared pointer keeps the timer alive here after
            // the list has let go of it.
            auto resume = std::make_shared<asio::steady_timer>(context_, asio::steady_timer::time_point::max());
            stalledReaders_.push_back(resume);
            boost::system::error_code ignored;
            co_await resume->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    // Starts or ends a stall at once. Either way a stall still waiting for a pong is disarmed, so
    // a later ping does not begin a second one.
    void setStallReads(bool stall) {
        stallReads_ = stall;
        stallAfterPong_ = false;
        if (stall) {
            stallBegan();
        } else {
            // The list is emptied as it is taken, so a reader that waits again in a later stall
            // registers afresh.
            for (auto& reader : std::exchange(stalledReaders_, {})) reader->cancel();
        }
    }
    // A pong went out: the stall asked to follow it begins now.
    void answeredPing() {
        // The session has queued the pong by now but may not have written it yet. A stall stops
        // reading only, so the pong still goes out.
        if (stallAfterPong_) setStallReads(true);
    }
    // Notes the time first, then answers each waitStalled command that is pending, once. A
    // waitStalled that arrives later in the same stall gets the same time.
    void stallBegan() {
        stalledAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
        for (auto& wait : std::exchange(stallWaits_, {})) wait({{"stalledAt", stalledAt_}});
    }
    // Makes the session the one that connected() finds for its device. If the device had an older
    // connection still open, that one keeps running but is replaced in the map; links_ lists both.
    void attach(const std::shared_ptr<SignallingSession>& session) {
        sessions_[session->device()] = session;
        links_.emplace_back(session->device(), session->record);
        for (auto it = deviceWaits_.begin(); it != deviceWaits_.end();) {
            if (it->first == session->device()) {
                it->second(json{{"ok", true}});
                it = deviceWaits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Answers the waitLinksEnded commands whose count has been reached. The session must have set
    // "ended" in its record before this call, or it would be missing from the count.
    void linkEnded() {
        for (auto it = linkWaits_.begin(); it != linkWaits_.end();) {
            if (endedLinks(it->device) >= it->count) {
                it->reply(linksOf(it->device));
                it = linkWaits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Called by run() as the session ends. It removes the session from the map, answers
    // waitDeviceGone if the device has no other connection, and closes the device's routes,
    // telling the device at the other end.
    void detach(const SignallingSession& session) {
        auto found = sessions_.find(session.device());
        // The entry is removed only if it is still this session. When a device has reconnected and
        // its old connection ends afterwards, the map already holds the new one, which stays, and
        // waitDeviceGone goes on waiting.
        if (found != sessions_.end() && found->second.lock().get() == &session) sessions_.erase(found);
        if (!connected(session.device())) {
            for (auto it = goneWaits_.begin(); it != goneWaits_.end();) {
                if (it->first == session.device()) {
                    it->second(json{{"ok", true}});
                    it = goneWaits_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto it = routes_.begin(); it != routes_.end();) {
            auto [a, b] = it->second;
            if (a == session.device() || b == session.device()) {
                // The end of the route that is not leaving; it gets a close with the reason
                // "peer_gone" if it is connected.
                auto other = a == session.device() ? b : a;
                if (auto peer = connected(other)) peer->sendText({{"type", "close"}, {"session", it->first}, {"reason", "peer_gone"}});
                it = routes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void relay(const std::string& from, const json& envelope);

private:
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> answer(Stream& stream, http::request<http::string_body> request);
    http::response<http::string_body> route(const http::request<http::string_body>& request);
    std::optional<std::string> bearerDevice(const http::request<http::string_body>& request) const;
    // The device's current session, or null when it has none. The returned shared pointer keeps
    // the session alive while the caller uses it.
    std::shared_ptr<SignallingSession> connected(const std::string& device) const {
        auto found = sessions_.find(device);
        return found == sessions_.end() ? nullptr : found->second.lock();
    }
    // An unknown device gives an empty string, so callers that compare accounts must bear in mind
    // that two unknown devices compare equal.
    std::string account(const std::string& device) const {
        auto found = devices_.find(device);
        return found == devices_.end() ? std::string() : found->second.account;
    }
    // Adds a token and leaves the device's earlier ones valid. A token goes away when it is used
    // to sign out.
    std::string issueToken(const std::string& device) {
        auto token = "token-" + randomHex(16);
        tokens_[token] = device;
        return token;
    }

    asio::io_context& context_;
    asio::ssl::context& tls_;
    tcp::acceptor acceptor_;
    int connections_ = 0;
    // Keyed by path without the query: a script for "/v1/ice" also answers "/v1/ice?relay=1".
    std::map<std::string, ScriptedAnswer> scripts_;
    // Filled by answer(), so WebSocket upgrade requests, which serve() handles itself, are not in
    // it.
    json requests_ = json::array();
    std::map<std::string, std::string> tokens_;  // token to device
    std::map<std::string, Device> devices_;
    // When set, upgrades are refused with this status whatever token they bring; when empty, the
    // token decides.
    std::optional<int> upgradeStatus_;
    bool withholdPong_ = false;
    std::string authorizeError_;
    // Weak, so the map does not prolong a session's life; the coroutine in run() is what keeps it
    // alive.
    std::map<std::string, std::weak_ptr<SignallingSession>> sessions_;
    std::map<std::string, std::pair<std::string, std::string>> routes_;  // session to its two devices
    std::vector<std::pair<std::string, std::function<void(json)>>> deviceWaits_;
    std::vector<std::pair<std::string, std::function<void(json)>>> goneWaits_;
    // The record is shared with the session, which goes on filling it while the connection lasts.
    // The reset command does not clear this list, so counts for a device include connections from
    // before a reset.
    std::vector<std::pair<std::string, std::shared_ptr<json>>> links_;  // every connection, in order
    struct LinkWait {
        std::string device;
        std::size_t count;
        std::function<void(json)> reply;
    };
    std::vector<LinkWait> linkWaits_;
    // Copies the records as they stand now, so a connection that is still open shows "ended" as
    // false.
    json linksOf(const std::string& device) const {
        json links = json::array();
        for (const auto& [owner, link] : links_) {
            if (owner == device) links.push_back(*link);
        }
        return {{"links", links}};
    }
    std::size_t endedLinks(const std::string& device) const {
        std::size_t count = 0;
        // The condition adds 1 for a link of this device that has ended and 0 otherwise.
        for (const auto& [owner, link] : links_) count += owner == device && (*link)["ended"].get<bool>();
        return count;
    }
    bool holdUpgrades_ = false;
    // One timer for each upgrade being kept waiting, used as a signal in the same way as in
    // readingAllowed(). waitUpgradeHeld takes a non-empty list to mean that one is held.
    std::vector<std::shared_ptr<asio::steady_timer>> heldUpgrades_;
    bool stallReads_ = false;
    bool stallAfterPong_ = false;
    std::int64_t stalledAt_ = 0;
    std::vector<std::function<void(json)>> stallWaits_;
    std::vector<std::shared_ptr<asio::steady_timer>> stalledReaders_;
    std::vector<std::function<void(json)>> heldWaits_;

    friend class SignallingSession;
};

// Carries one connection from TLS handshake to end. It reads a single HTTP request, then either
// turns the connection into a signalling session or hands the request to answer(). Errors on the
// way simply end the coroutine, which closes the socket.
asio::awaitable<void> Service::serve(tcp::socket socket) {
    Stream stream(std::move(socket), tls_);
    // One deadline of 30 seconds covers the handshake and the reading of the request; it is set
    // afresh after a stall.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    boost::system::error_code error;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (stallReads_) {
        // A stall may last longer than the deadline, and the read that follows would then time out
        // at once. So the deadline is lifted for the wait and a new one is set after it.
        beast::get_lowest_layer(stream).expires_never();
        co_await readingAllowed();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    }
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 1 MiB. A larger body makes the read fail, and the connection ends without an answer.
    parser.body_limit(1 << 20);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    auto request = parser.release();

    if (websocket::is_upgrade(request)) {
        auto target = boost::urls::parse_origin_form(request.target());
        auto device = bearerDevice(request);
        // Zero means the upgrade may go ahead. A scripted status comes before the token check, and
        // the next line lets a wrong path override both: with 503 scripted, a valid token on
        // /v1/ws gets 503 and any other path gets 404.
        int refusal = upgradeStatus_ ? *upgradeStatus_ : (!device ? 401 : 0);
        if (!target || target->path() != "/v1/ws") refusal = 404;
        if (refusal != 0) {
            http::response<http::string_body> response{static_cast<http::status>(refusal), request.version()};
            response.set(http::field::content_type, "application/json");
            // The error text is "unauthorized" for each status but 404, including scripted ones
            // such as 503.
            response.body() = json{{"error", refusal == 404 ? "not_found" : "unauthorized"}}.dump();
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
            co_return;
        }
        // Comes after the refusals, so only an upgrade that would succeed is held.
        if (holdUpgrades_) {
            // Kept until released: the client's connect is still under way meanwhile.
            beast::get_lowest_layer(stream).expires_never();
            auto held = std::make_shared<asio::steady_timer>(context_, asio::steady_timer::time_point::max());
            heldUpgrades_.push_back(held);
            // Answers waitUpgradeHeld commands that came before the upgrade did; the timer is
            // already in the list for those that come later.
            for (auto& wait : std::exchange(heldWaits_, {})) wait({{"ok", true}});
            boost::system::error_code ignored;
            co_await held->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // A signalling connection may stay silent for long, so the deadline set for the request
        // must not carry over to it.
        beast::get_lowest_layer(stream).expires_never();
        websocket::stream<Stream> socket(std::move(stream));
        // 1 MiB for each message. A larger one makes the read in run() fail and so ends the
        // session.
        socket.read_message_max(1 << 20);
        // The request has already been read from the stream, so it is passed in for the handshake
        // to answer.
        co_await socket.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        auto session = std::make_shared<SignallingSession>(*this, std::move(socket), *device);
        // Has to come before run(): relay() looks up the sender with connected() and would drop
        // the first frames of a session that is not yet in the map. It also answers waitDevice,
        // now that the handshake is complete.
        attach(session);
        co_await session->run();
        co_return;
    }
    co_await answer(stream, std::move(request));
}

// Logs the request, answers it from a script or from route(), and closes the connection. The
// stream is held by reference, which works because serve() awaits this coroutine and owns the
// stream until it returns.
asio::awaitable<void> Service::answer(Stream& stream, http::request<http::string_body> request) {
    // Without a '?' find() gives npos and the whole target is the path.
    auto path = std::string(request.target().substr(0, request.target().find('?')));
    // Logged before any scripted delay, so a request whose client gives up waiting still shows in
    // the log.
    requests_.push_back({{"method", std::string(request.method_string())},
                         {"target", std::string(request.target())},
                         {"authorization", std::string(request[http::field::authorization])},
                         {"body", request.body()}});
    http::response<http::string_body> response;
    auto scripted = scripts_.find(path);
    if (scripted != scripts_.end()) {
        // A copy, because a reset during the delay below clears the map and would leave the
        // iterator dangling.
        auto script = scripted->second;
        if (script.delayMilliseconds > 0) {
            // Suspends only this connection; the service goes on with others and with commands
            // meanwhile.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(script.delayMilliseconds));
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        response.result(static_cast<http::status>(script.status));
        response.set(http::field::content_type, "application/json");
        if (!script.location.empty()) response.set(http::field::location, script.location);
        // A body size wins over a body text when a script gives both.
        response.body() = script.bodyBytes > 0 ? std::string(script.bodyBytes, 'x') : script.body;
    } else {
        response = route(request);
    }
    response.version(11);
    // Each connection carries one request, and this tells the client not to send another on it.
    response.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    response.prepare_payload();
    boost::system::error_code error;
    // A new deadline, because a scripted delay may have used up the one set before the request was
    // read.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    // Sends the TLS close_notify, so the client can tell a complete answer from a connection that
    // was cut.
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
}

// Looks up the device behind the Authorization header. A missing header, another scheme and an
// unknown token all give nullopt, which the callers answer with 401.
std::optional<std::string> Service::bearerDevice(const http::request<http::string_body>& request) const {
    auto header = std::string(request[http::field::authorization]);
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) return std::nullopt;
    auto found = tokens_.find(header.substr(prefix.size()));
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
}

// The canned answers. The two browser pages and /v1/signin come before the token check because
// their callers have no token yet; every endpoint below the check belongs to the device that the
// token names.
http::response<http::string_body> Service::route(const http::request<http::string_body>& request) {
    http::response<http::string_body> response;
    response.set(http::field::content_type, "application/json");
    // Fills the response shared by all branches and returns a copy. The content type set above
    // stays JSON unless a branch replaces it.
    auto reply = [&](int status, const json& body) {
        response.result(static_cast<http::status>(status));
        response.body() = body.dump();
        return response;
    };
    auto url = boost::urls::parse_origin_form(request.target());
    if (!url) return reply(400, {{"error", "bad_request"}});
    auto path = std::string(url->path());
    auto method = request.method();
    auto now = std::chrono::system_clock::now();

    // The browser sign-in: the authorization page posts its answer to the return page, which
    // sends the browser back to the host.
    if (method == http::verb::get && path == "/auth/authorize") {
        auto params = url->params();
        // A missing parameter gives an empty string, so the page is produced even for an
        // incomplete request.
        auto value = [&](const char* name) {
            auto found = params.find(name);
            return found == params.end() ? std::string() : std::string((*found).value);
        };
        std::string fields = "<input type=\"hidden\" name=\"state\" value=\"" + htmlEscaped(value("state")) + "\">";
        if (authorizeError_.empty()) {
            // The token is a fixed prefix followed by the nonce as received. /v1/signin later
            // compares that part with the SHA-256 of the raw nonce, so a client has to send the
            // hash here and the raw value there.
            fields += "<input type=\"hidden\" name=\"id_token\" value=\"test-id-token." + htmlEscaped(value("nonce")) + "\">";
            fields += "<input type=\"hidden\" name=\"code\" value=\"test-code\">";
        } else {
            fields += "<input type=\"hidden\" name=\"error\" value=\"" + htmlEscaped(authorizeError_) + "\">";
        }
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.result(http::status::ok);
        // The form submits itself on load, so the sign-in goes through without a click.
        response.body() = "<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\"><form method=\"post\" action=\"" +
                          htmlEscaped(value("redirect_uri")) + "\">" + fields + "</form></body></html>";
        return response;
    }
    if (method == http::verb::post && path == "/signin/apple/return") {
        // A form body has the syntax of a URL query, so a bare URL with only a scheme is used to
        // parse it.
        boost::urls::url form("x:");
        form.set_encoded_query(request.body());
        boost::urls::url back("morrowglint-host://signin");
        for (auto param : form.params()) {
            // Only these three fields reach the host; the code the authorization page also posts
            // is left out.
            if (param.key == "state" || param.key == "id_token" || param.key == "error") back.params().append({param.key, param.value});
        }
        // 303 makes the browser follow with a GET although it arrived with a POST.
        response.result(http::status::see_other);
        response.set(http::field::location, back.buffer());
        response.set(http::field::content_type, "text/html; charset=utf-8");
        return response;
    }

    if (method == http::verb::post && path == "/v1/signin") {
        // With exceptions off, a malformed body gives a discarded value. That is not an object, so
        // it ends in the 400 below.
        auto body = json::parse(request.body(), nullptr, false);
        if (!body.is_object() || !body.contains("identityToken") || !body.contains("rawNonce") ||
            !body.contains("device") || !body.contains("proof")) {
            return reply(400, {{"error", "bad_request"}});
        }
        auto identityToken = body.value("identityToken", std::string());
        auto rawNonce = body.value("rawNonce", std::string());
        const std::string prefix = "test-id-token.";
        // The token must be the prefix plus the 64 hex digits of SHA-256 of the raw nonce, which
        // is what the authorization page builds when given the hashed nonce.
        if (identityToken.rfind(prefix, 0) != 0 || identityToken.substr(prefix.size()) != sha256Hex(rawNonce)) {
            return reply(401, {{"error", "invalid_identity_token"}});
        }
        auto registration = body["device"];
        Device device;
        // Every sign-in joins the same account, which is also the default of the token command, so
        // devices set up either way can see and reach each other.
        device.account = "account-test";
        device.kind = registration.value("kind", "host");
        device.name = registration.value("name", "");
        device.publicKey = registration.value("publicKey", "");
        device.createdAt = rfc3339(now);
        // The first 32 hex digits, that is 16 bytes, of the key's hash. The same key gets the same
        // ID each time, and signing in again replaces its entry.
        auto deviceID = sha256Hex(device.publicKey).substr(0, 32);
        devices_[deviceID] = device;
        return reply(200, {{"accountID", device.account}, {"deviceID", deviceID}, {"sessionToken", issueToken(deviceID)}});
    }

    auto device = bearerDevice(request);
    if (!device) return reply(401, {{"error", "unauthorized"}});
    auto accountOf = account(*device);

    if (method == http::verb::post && path == "/v1/session/refresh") {
        // The expiry is only reported, 30 days ahead. The service does not expire tokens, and the
        // one used for this request stays valid.
        return reply(200, {{"sessionToken", issueToken(*device)}, {"expiresAt", rfc3339(now + std::chrono::hours(24 * 30))}});
    }
    if (method == http::verb::post && path == "/v1/signout") {
        // 7 is the length of "Bearer ", which bearerDevice() has already found at the start of the
        // header.
        tokens_.erase(std::string(request[http::field::authorization]).substr(7));
        return reply(200, {{"signedOut", true}});
    }
    if (method == http::verb::get && path == "/v1/devices") {
        json list = json::array();
        for (const auto& [id, entry] : devices_) {
            // The asking device is in its own list, since it has the same account.
            if (entry.account != accountOf) continue;
            list.push_back({{"deviceID", id}, {"kind", entry.kind}, {"name", entry.name},
                            {"publicKey", entry.publicKey}, {"createdAt", entry.createdAt}});
        }
        return reply(200, {{"devices", list}});
    }
    if (method == http::verb::delete_ && path.rfind("/v1/devices/", 0) == 0) {
        // 12 is the length of "/v1/devices/", so "/v1/devices/ab12" gives "ab12".
        auto id = path.substr(12);
        // A device of another account gets the same 404 as an unknown one. The count comes first
        // so that operator[] does not create an entry for an unknown ID.
        if (!devices_.count(id) || devices_[id].account != accountOf) return reply(404, {{"error", "not_found"}});
        devices_.erase(id);
        return reply(200, {{"deviceID", id}, {"revokedAt", rfc3339(now)}});
    }
    if (method == http::verb::delete_ && path == "/v1/account") {
        // Removes all devices of the account, the caller's included; account() gives an empty
        // string for them from then on.
        std::erase_if(devices_, [&](const auto& entry) { return entry.second.account == accountOf; });
        return reply(200, {{"deleted", true}, {"appleRevoked", true}});
    }
    if (method == http::verb::get && path == "/v1/authorization") {
        auto params = url->params();
        bool complete = params.find("peerDeviceID") != params.end() && params.find("sessionID") != params.end();
        if (!complete) return reply(400, {{"error", "bad_request"}});
        auto peer = std::string((*params.find("peerDeviceID")).value);
        // The test for an empty account keeps an unknown peer from matching a caller that is
        // itself no longer known, since both would compare as equal empty strings.
        bool authorized = !account(peer).empty() && account(peer) == accountOf;
        return reply(200, {{"authorized", authorized},
                           {"admissionExpiresAt", rfc3339(now + std::chrono::minutes(5))},
                           {"revalidateAfterSeconds", 60}});
    }
    if (method == http::verb::get && path == "/v1/ice") {
        json servers = json::array({{{"urls", {"stun:stun.velto.test:3478"}}}});
        // The presence of the parameter is enough: "relay=0" adds the TURN server as well.
        if (url->params().find("relay") != url->params().end()) {
            servers.push_back({{"urls", {"turn:turn.velto.test:3478?transport=udp"}},
                               {"username", "test-user"}, {"credential", "test-credential"}});
        }
        return reply(200, {{"iceServers", servers}, {"ttlSeconds", 600}, {"expiresAt", rfc3339(now + std::chrono::minutes(10))}});
    }
    return reply(404, {{"error", "not_found"}});
}

// Passes an envelope from one device to another. An open creates the route for a session, a signal
// needs that route, and a close removes it. The receiver's "from" is the sending connection's own
// device, whatever the envelope says.
void Service::relay(const std::string& from, const json& envelope) {
    auto type = envelope.value("type", "");
    auto session = envelope.value("session", "");
    auto sender = connected(from);
    if (!sender) return;
    if (type == "open") {
        auto to = envelope.value("to", "");
        auto peer = connected(to);
        // Both ends must be connected and of one account; otherwise the sender alone hears of it
        // and no route is made.
        if (!peer || account(to) != account(from)) {
            sender->sendText({{"type", "error"}, {"session", session}, {"code", "unavailable"}});
            return;
        }
        // Opening a session ID that already has a route replaces the route.
        routes_[session] = {from, to};
        peer->sendText({{"type", "open"}, {"session", session}, {"from", from}});
    } else if (type == "signal") {
        auto route = routes_.find(session);
        auto to = envelope.value("to", "");
        auto peer = connected(to);
        // Either end of the route may signal, but only to the other end of the same session.
        bool member = route != routes_.end() &&
                      ((route->second.first == from && route->second.second == to) ||
                       (route->second.second == from && route->second.first == to));
        if (!member || !peer) {
            sender->sendText({{"type", "error"}, {"session", session}, {"code", "peer_gone"}});
            return;
        }
        peer->sendText({{"type", "signal"}, {"session", session}, {"from", from}, {"payload", envelope["payload"]}});
    } else if (type == "close") {
        auto route = routes_.find(session);
        // A close for a session without a route is dropped silently, as happens when both ends
        // close and the second one arrives late.
        if (route == routes_.end()) return;
        auto other = route->second.first == from ? route->second.second : route->second.first;
        routes_.erase(route);
        if (auto peer = connected(other)) peer->sendText({{"type", "close"}, {"session", session}, {"reason", envelope.value("reason", "closed")}});
    }
}

// Carries out one command. Each path must call `reply` exactly once, now or later, because main()
// reads no further command until it has the answer. The wait commands store `reply` for another
// method to call, so what they wait for has to come from a client, or from a stall armed
// beforehand.
void Service::command(const json& request, std::function<void(json)> reply) {
    auto op = request.value("op", "");
    // Clears the scripted behaviour, the request log and the connection count. Devices, tokens,
    // links and open signalling connections stay as they are.
    if (op == "reset") {
        scripts_.clear();
        upgradeStatus_.reset();
        withholdPong_ = false;
        holdUpgrades_ = false;
        // Held upgrades are let through and not refused, so their clients end up connected.
        for (auto& held : std::exchange(heldUpgrades_, {})) held->cancel();
        setStallReads(false);
        authorizeError_.clear();
        requests_ = json::array();
        connections_ = 0;
        reply({{"ok", true}});
    } else if (op == "token") {
        auto device = request.value("device", "");
        tokens_[request.value("token", "")] = device;
        // operator[] creates the device if it is new; an existing one keeps its kind, name and
        // key.
        devices_[device].account = request.value("account", "account-test");
        devices_[device].createdAt = rfc3339(std::chrono::system_clock::now());
        reply({{"ok", true}});
    } else if (op == "http") {
        ScriptedAnswer script;
        script.status = request.value("status", 200);
        script.body = request.value("body", "");
        script.bodyBytes = request.value("bodyBytes", std::size_t{0});
        script.delayMilliseconds = request.value("delayMs", 0);
        script.location = request.value("location", "");
        scripts_[request.value("path", "")] = script;
        reply({{"ok", true}});
    } else if (op == "requests") {
        reply({{"requests", requests_}});
    } else if (op == "connections") {
        reply({{"connections", connections_}});
    } else if (op == "ws") {
        // Three cases: a whole number sets the status, another value such as null clears it, and
        // leaving the field out keeps it as it was.
        if (request.contains("upgradeStatus")) {
            auto status = request["upgradeStatus"];
            if (status.is_number_integer()) upgradeStatus_ = status.get<int>(); else upgradeStatus_.reset();
        }
        // The current values are the defaults, so a command changes only the settings it names.
        withholdPong_ = request.value("withholdPong", withholdPong_);
        holdUpgrades_ = request.value("holdUpgrades", holdUpgrades_);
        if (!holdUpgrades_) {
            for (auto& held : std::exchange(heldUpgrades_, {})) held->cancel();
        }
        reply({{"ok", true}});
    } else if (op == "stallReads") {
        // Only arms the stall; it begins in answeredPing(). Any other combination takes effect at
        // once, and "stall" false also disarms one that is still waiting.
        if (request.value("stall", false) && request.value("afterPong", false)) {
            stallAfterPong_ = true;
        } else {
            setStallReads(request.value("stall", false));
        }
        reply({{"ok", true}});
    } else if (op == "waitStalled") {
        // A stall already under way is answered at once with the time it began, so the command may
        // come before or after the stall.
        if (stallReads_) {
            reply({{"stalledAt", stalledAt_}});
        } else {
            stallWaits_.push_back(std::move(reply));
        }
    } else if (op == "waitUpgradeHeld") {
        if (!heldUpgrades_.empty()) {
            reply({{"ok", true}});
        } else {
            heldWaits_.push_back(std::move(reply));
        }
    } else if (op == "links") {
        reply(linksOf(request.value("device", "")));
    } else if (op == "waitLinksEnded") {
        LinkWait wait{request.value("device", ""), request.value("count", std::size_t{1}), std::move(reply)};
        // `reply` has been moved into `wait`, so from here on it must be called through it. With a
        // count of 0 the answer comes at once.
        if (endedLinks(wait.device) >= wait.count) {
            wait.reply(linksOf(wait.device));
        } else {
            linkWaits_.push_back(std::move(wait));
        }
    } else if (op == "authorize") {
        authorizeError_ = request.value("error", "");
        reply({{"ok", true}});
    } else if (op == "waitDevice") {
        auto device = request.value("device", "");
        if (connected(device)) {
            reply({{"ok", true}});
        } else {
            deviceWaits_.emplace_back(device, std::move(reply));
        }
    } else if (op == "waitDeviceGone") {
        auto device = request.value("device", "");
        if (!connected(device)) {
            reply({{"ok", true}});
        } else {
            goneWaits_.emplace_back(device, std::move(reply));
        }
    } else if (op == "wsAction") {
        auto session = connected(request.value("device", ""));
        if (!session) {
            reply({{"ok", false}});
            return;
        }
        auto action = request.value("action", "");
        SignallingSession::Outgoing outgoing;
        if (action == "close") {
            // The reason travels in `data`, as writeLoop() expects for a close.
            outgoing = {SignallingSession::Outgoing::Kind::close, request.value("reason", ""), request.value("code", 1000)};
        } else if (action == "drop") {
            outgoing.kind = SignallingSession::Outgoing::Kind::drop;
        } else if (action == "binary" || action == "raw") {
            auto hexText = request.value("hex", "");
            outgoing.kind = action == "raw" ? SignallingSession::Outgoing::Kind::raw : SignallingSession::Outgoing::Kind::binary;
            // Takes the digits in pairs and ignores a last odd one: "0a1" gives the single byte
            // 0x0a.
            for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) {
                outgoing.data += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
            }
        } else if (request.contains("bytes")) {
            // Filler of the given length, for messages too long to write out in a command. The
            // kind stays text, its default.
            outgoing.data = std::string(request["bytes"].get<std::size_t>(), 'x');
        } else {
            outgoing.data = request.value("text", "");
        }
        session->enqueue(std::move(outgoing));
        // Means the step has been queued; it may not have been written yet.
        reply({{"ok", true}});
    } else {
        reply({{"error", "unknown command"}});
    }
}

// The reading side of a session. Frames are recorded and handled one at a time, in the order they
// arrive, until a read fails.
asio::awaitable<void> SignallingSession::run() {
    // Keeps the session alive while this coroutine runs, since the service's map holds it only
    // weakly.
    auto self = shared_from_this();
    for (;;) {
        // Waiting before the read leaves the bytes in the socket during a stall, so a client that
        // goes on sending in time fills its own send buffer.
        co_await service_.readingAllowed();
        beast::flat_buffer buffer;
        boost::system::error_code error;
        co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // True only after a close handshake. A connection that was dropped or broken leaves
            // both fields null, which is how the links command tells the two apart.
            if (error == websocket::error::closed) {
                (*record)["closeCode"] = static_cast<int>(socket_.reason().code);
                (*record)["closeReason"] = std::string(socket_.reason().reason.c_str());
            }
            break;
        }
        auto text = beast::buffers_to_string(buffer.data());
        // A message that came in as a stall began is held, unhandled, until the stall ends.
        co_await service_.readingAllowed();
        (*record)["frames"].push_back(text);
        handle(text);
    }
    // Set first, so that nothing more is queued for this connection while the service is told.
    // "ended" is then set in the record before linkEnded() counts it.
    ended_ = true;
    (*record)["ended"] = true;
    service_.detach(*this);
    service_.linkEnded();
}

// Acts on one frame. Text that is not a JSON object, or has another type, gets no answer, though
// run() has already put it in the record.
void SignallingSession::handle(const std::string& text) {
    auto envelope = json::parse(text, nullptr, false);
    if (!envelope.is_object()) return;
    auto type = envelope.value("type", "");
    if (type == "ping") {
        if (!service_.withholdsPong()) {
            // The pong is queued before the service is told, because that call may begin a stall.
            sendText({{"type", "pong"}});
            service_.answeredPing();
        }
    } else if (type == "open" || type == "signal" || type == "close") {
        service_.relay(device_, envelope);
    }
}

// Drains the queue, one step at a time. Steps added while a write is under way are picked up by
// the same loop, since enqueue() starts no second writer while writing_ is set.
asio::awaitable<void> SignallingSession::writeLoop() {
    auto self = shared_from_this();
    while (!outgoing_.empty() && !ended_) {
        // Moved out of the queue into this coroutine, so the bytes stay in place for the whole
        // write.
        auto next = std::move(outgoing_.front());
        outgoing_.pop_front();
        boost::system::error_code error;
        switch (next.kind) {
            case Outgoing::Kind::text:
            case Outgoing::Kind::binary:
                // Chooses the opcode of the message written next, so it is set for text as well,
                // in case the step before was binary.
                socket_.binary(next.kind == Outgoing::Kind::binary);
                co_await socket_.async_write(asio::buffer(next.data), asio::redirect_error(asio::use_awaitable, error));
                break;
            case Outgoing::Kind::close:
                co_await socket_.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.data),
                                             asio::redirect_error(asio::use_awaitable, error));
                break;
            case Outgoing::Kind::drop:
                // Closes the TCP socket without a close frame or TLS shutdown. The read pending in
                // run() then fails, and the session ends with no close code.
                beast::get_lowest_layer(socket_).close();
                break;
            case Outgoing::Kind::raw:
                // Writes to the TLS stream below the WebSocket: the bytes are encrypted but not
                // framed, so the client's WebSocket parser meets them as they are.
                co_await asio::async_write(socket_.next_layer(), asio::buffer(next.data),
                                           asio::redirect_error(asio::use_awaitable, error));
                break;
        }
        if (error) break;
    }
    // Nothing suspends between the last look at the queue and this line, so no step can be added
    // in between and left without a writer.
    writing_ = false;
}

}  // namespace

// Two threads share the work: this one reads commands and prints answers, the other runs the
// service. They meet only through posted commands and the promise each one carries.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: velto-test-cloud <certificate.pem> <key.pem> [<address> <port>]\n";
        return 2;
    }
    // Port 0 asks the system for a free port, so several services can run side by side.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    if (argc == 5) {
        boost::system::error_code error;
        auto address = asio::ip::make_address(argv[3], error);
        // Any address outside loopback is refused before a socket is opened.
        if (error || !address.is_loopback()) {
            std::cerr << "velto-test-cloud: " << argv[3] << " is not a loopback address\n";
            return 2;
        }
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(std::stoi(argv[4])));
    }
    asio::io_context context;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(argv[1]);
    tls.use_private_key_file(argv[2], asio::ssl::context::pem);
    // Optional, so that it can be built inside the try block and still live after it. It is
    // declared after the two contexts it refers to and is therefore destroyed before them.
    std::optional<Service> service;
    try {
        service.emplace(context, tls, endpoint);
    } catch (const boost::system::system_error& error) {
        std::cerr << "velto-test-cloud: cannot listen on " << endpoint << ": " << error.what() << "\n";
        return 1;
    }
    asio::co_spawn(context, service->accept(), asio::detached);
    // Keeps run() from returning when no work is left, for example after accept() has ended; a
    // command posted then would never run, and this thread would wait for its answer for good.
    auto work = asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });

    // The acceptor is already listening, so a client may connect as soon as it has read this line.
    // std::endl flushes, which matters when the output is a pipe.
    std::cout << json{{"port", service->port()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = json::parse(line, nullptr, false);
        std::promise<json> answered;
        auto answer = answered.get_future();
        // The references stay valid because this thread blocks on the answer below before it
        // leaves the loop body.
        asio::post(context, [&service, &answered, request] {
            // std::function needs a copyable callable and a promise can only be moved, so the
            // callback holds a pointer to it.
            auto reply = std::make_shared<std::promise<json>*>(&answered);
            service->command(request, [reply](json result) { (*reply)->set_value(std::move(result)); });
        });
        std::cout << answer.get().dump() << std::endl;
    }
    // Input has ended. Without this the work guard would keep run() going and join() would not
    // return; connections still open are abandoned.
    context.stop();
    loop.join();
    return 0;
}
