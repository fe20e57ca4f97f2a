/*
 * Carries the callback address from the process the browser starts to the host that waits for it,
 * over a Unix socket. open() prepares the folder, claims the path and starts acceptLoop(), which
 * gives each connection its own serve() coroutine; that reads one line, offers it to the delivery
 * and answers "ok" or "refused". handOffSignInCallback() is the sending side and turns the answer
 * into an exit status. Both sides check the peer's user id before an address passes. Listener and
 * coroutines share a State, so the coroutines can finish after the listener is gone.
 */
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

namespace {

// A peer that connects and says nothing is dropped after this.
constexpr auto readDeadline = std::chrono::seconds(10);

const Log& cloudLog() {
    static const Log instance{logsubsystem::host, "cloud"};
    return instance;
}

// Reads errno, so it has to be called before another system call can change it.
std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder is this user's and nobody else's: made 0700, or an existing folder of this user
// that loses any group or other access. Never a link.
void prepareFolder(const fs::path& folder) {
    // An existing folder is accepted here and judged below. Only the last path component is made,
    // so the parent must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(systemText("mkdir " + folder.string()));
    // O_NOFOLLOW makes a link fail. Owner and mode are then read and changed through the
    // descriptor, so they concern the very folder that was opened.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error(systemText("open " + folder.string()));
    struct stat status {};
    bool statted = ::fstat(descriptor, &status) == 0;
    auto problem = !statted ? systemText("stat " + folder.string())
                   : status.st_uid != ::geteuid() ? folder.string() + " belongs to another user"
                                                   : std::string();
    // Mode 0755 leaves 055 under the mask and is narrowed to 0700; mode 0700 leaves 0 and is not
    // touched.
    if (problem.empty() && (status.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0) {
        problem = systemText("chmod " + folder.string());
    }
    ::close(descriptor);
    // Thrown only here, after the descriptor is closed.
    if (!problem.empty()) throw std::runtime_error(problem);
}

bool fillAddress(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The terminating null must fit as well: with the 108 bytes Linux gives sun_path, the longest
    // path is 107.
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A connected Unix socket to `path`, or -1 with errno set.
int connectTo(const fs::path& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, which the caller is promised.
        int saved = errno;
        ::close(descriptor);
        errno = saved;
        return -1;
    }
    return descriptor;
}

std::optional<uid_t> peerUser(int descriptor) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials; the peer does not send them.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

}  // namespace

std::optional<fs::path> SignInCallbackSocket::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Also catches an empty value, whose first character is the terminating null.
    if (!runtime || *runtime != '/') return std::nullopt;
    return fs::path(runtime) / folderName;
}

struct SignInCallbackListener::State : std::enable_shared_from_this<State> {
    State(Executor executor, fs::path path, Delivery deliver)
        : acceptor(executor), path(std::move(path)), deliver(std::move(deliver)) {}

    Protocol::acceptor acceptor;
    fs::path path;
    Delivery deliver;
    // Device and inode identify the socket file this listener made; close() compares them before
    // it removes anything.
    dev_t device = 0;
    ino_t inode = 0;
    bool closed = false;
};

namespace {

asio::awaitable<void> answer(Protocol::socket& socket, const char* text) {
    // The peer may already have left, and the outcome no longer depends on it, so a failed write
    // is ignored.
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(text, std::strlen(text)),
                               asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::unique_ptr<SignInCallbackListener> SignInCallbackListener::open(Executor executor, const fs::path& folder,
                                                                     Delivery deliver) {
    prepareFolder(folder);
    auto path = folder / SignInCallbackSocket::socketName;
    sockaddr_un unused;
    // Checked before the probe, so that a failed connection there cannot simply mean a path that
    // does not fit.
    if (!fillAddress(path, unused)) throw std::runtime_error("the sign-in socket's path is too long: " + path.string());

    // A socket left by a host that ended is removed; one that answers belongs to a host that
    // waits for its own sign-in.
    int probe = connectTo(path);
    if (probe >= 0) {
        ::close(probe);
        throw std::runtime_error("another sign-in already waits at " + path.string());
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(systemText("unlink " + path.string()));

    auto state = std::make_shared<State>(executor, path, std::move(deliver));
    state->acceptor.open(Protocol());
    state->acceptor.bind(Protocol::endpoint(path.native()));
    // Done between bind and listen: no connection can be made until listen, so none is made under
    // wider permissions.
    if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error(systemText("chmod " + path.string()));
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        state->device = status.st_dev;
        state->inode = status.st_ino;
    }
    state->acceptor.listen();

    // The coroutine holds the state and not the listener, whose destructor can therefore still run
    // and end the loop.
    asio::co_spawn(executor, acceptLoop(state), asio::detached);
    return std::unique_ptr<SignInCallbackListener>(new SignInCallbackListener(state));
}

asio::awaitable<void> SignInCallbackListener::acceptLoop(std::shared_ptr<State> state) {
    for (;;) {
        boost::system::error_code error;
        auto socket = std::make_shared<Socket>(state->acceptor.get_executor());
        co_await state->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
        // Closing the acceptor ends a pending accept with an error; the flag catches a connection
        // accepted just before that.
        if (error || state->closed) co_return;
        // Served apart, so a silent peer does not hold up the next one.
        asio::co_spawn(state->acceptor.get_executor(), serve(state, socket), asio::detached);
    }
}

asio::awaitable<void> SignInCallbackListener::serve(std::shared_ptr<State> state, std::shared_ptr<Socket> socket) {
    auto peer = peerUser(socket->native_handle());
    if (!peer || *peer != ::geteuid()) {
        cloudLog().notice("A sign-in callback from another user was refused");
        co_await answer(*socket, "refused\n");
        co_return;
    }
    asio::steady_timer deadline(socket->get_executor(), readDeadline);
    // Closing the socket makes the pending read fail, which ends the wait. A cancelled timer
    // arrives with an error and closes nothing. The handler shares ownership of the socket, so it
    // may run after serve() has ended.
    deadline.async_wait([socket](boost::system::error_code error) {
        boost::system::error_code ignored;
        if (!error) socket->close(ignored);
    });
    std::string received;
    boost::system::error_code error;
    // The extra byte is for the newline, so an address of exactly maxAddressBytes still fits. A
    // longer line ends in an error.
    auto length = co_await asio::async_read_until(
        *socket, asio::dynamic_buffer(received, SignInCallbackSocket::maxAddressBytes + 1), '\n',
        asio::redirect_error(asio::use_awaitable, error));
    deadline.cancel();
    bool taken = false;
    if (!error && !state->closed && state->deliver) {
        // length includes the newline: "abc\n" gives 4, and the address is the first 3 bytes.
        // Anything read past the newline is ignored.
        std::string address = received.substr(0, length - 1);
        // A copy: the delivery may close the listener, which lets go of its own.
        auto deliver = state->deliver;
        taken = deliver(std::move(address));
    }
    // Also done after a failed read, which may have left part of an address. Unlike a plain
    // memset, this call is not optimised away.
    if (!received.empty()) OPENSSL_cleanse(received.data(), received.size());
    if (error) cloudLog().notice("A sign-in callback that could not be read was dropped");
    co_await answer(*socket, taken ? "ok\n" : "refused\n");
}

SignInCallbackListener::~SignInCallbackListener() { close(); }

void SignInCallbackListener::close() {
    // The destructor calls this again after an explicit close.
    if (state_->closed) return;
    state_->closed = true;
    // Lets go of whatever the delivery captured, even while a coroutine still holds the state.
    state_->deliver = nullptr;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // Only the socket this listener made: another host may have taken the path since.
    struct stat status {};
    if (::stat(state_->path.c_str(), &status) == 0 && status.st_dev == state_->device &&
        status.st_ino == state_->inode) {
        ::unlink(state_->path.c_str());
    }
}

int handOffSignInCallback(std::string_view callbackURL, const std::optional<fs::path>& folder, std::ostream& errors) {
    constexpr const char* prefix = "morrowglint-host: ";
    if (!folder) {
        errors << prefix << "no runtime folder (XDG_RUNTIME_DIR) in which a sign-in could wait.\n";
        return 1;
    }
    // A line break would end the message early. The explicit length 3 puts the null character
    // among those searched for.
    if (callbackURL.empty() || callbackURL.size() > SignInCallbackSocket::maxAddressBytes ||
        callbackURL.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        errors << prefix << "this is not a sign-in address Morrowglint Host can take.\n";
        return 1;
    }
    int descriptor = connectTo(*folder / SignInCallbackSocket::socketName);
    if (descriptor < 0) {
        errors << prefix << "no sign-in is waiting. Start signing in from Morrowglint Host again.\n";
        return 1;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    // The address is a secret: it goes only to a host of this user.
    auto peer = peerUser(descriptor);
    if (!peer || *peer != ::geteuid()) {
        errors << prefix << "the program waiting for the sign-in belongs to another user; nothing was passed on.\n";
        return 1;
    }
    std::string line(callbackURL);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. A short send continues from the bytes already sent.
        auto count = ::send(descriptor, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    OPENSSL_cleanse(line.data(), line.size());
    if (sent < line.size()) {
        errors << prefix << "Morrowglint Host closed the connection before it had the sign-in address.\n";
        return 1;
    }
    ::shutdown(descriptor, SHUT_WR);
    std::string reply;
    char buffer[16];
    // One deadline for the whole answer: each round waits only for the time left, so an answer in
    // small pieces cannot extend it.
    auto until = std::chrono::steady_clock::now() + readDeadline;
    while (reply.size() < sizeof buffer && reply.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{descriptor, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        auto count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    // Only the exact answer counts. A refusal, a time-out and a connection closed early all end in
    // status 1.
    if (reply == "ok\n") return 0;
    errors << prefix << "Morrowglint Host did not take the sign-in address. Start signing in again.\n";
    return 1;
}

}  // namespace velto::host
