/*
 * Binds a TCP port, advertises it and hands the accepted connections to a reader through a bounded
 * stream. start() opens the socket on the strand, spawns run() and waits on startWaiter_; run()
 * binds, listens, advertises, completes that waiter and stays in the accept loop. Stopping, a
 * cancelled start and fatal errors all meet in shutdown(), which moves phase_ to stopped. Since
 * other strand work can run during a co_await, the coroutines check phase_ again after waiting.
 * resting_ tells shutdown() whether the run task must be cancelled or will be woken by closing the
 * socket.
 */
#include "VeltoCore/LAN/LANListener.h"

#include <cerrno>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "VeltoCore/LAN/VeltoBonjour.h"
#include "VeltoCore/Support/StrandCall.h"

namespace velto {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const char* caseText(LANListenerError::Case errorCase) {
    switch (errorCase) {
    case LANListenerError::Case::alreadyStarted: return "the local-network listener was already started";
    case LANListenerError::Case::stopped: return "the local-network listener has stopped";
    case LANListenerError::Case::noPort: return "the local-network listener has no port";
    }
    return "local-network listener error";
}

// Failures of one accept that say nothing about the listening socket: the system ran out of
// descriptors or memory for a moment, or the connection died before it was taken (Linux hands
// such network errors to accept). Accepting goes on after a pause.
bool isTransientAcceptError(const boost::system::error_code& error) {
    // The errno values below have meaning in the system category alone; an equal number from
    // another category is a different error and counts as fatal.
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
    }
}

std::exception_ptr listenerSystemError(const boost::system::error_code& error) {
    return std::make_exception_ptr(boost::system::system_error(error));
}

}  // namespace

// The text comes from the parameter because the base class is built before case_ is set.
LANListenerError::LANListenerError(Case errorCase) : std::runtime_error(caseText(errorCase)), case_(errorCase) {}

std::shared_ptr<LANListener> LANListener::make(Executor executor, std::optional<std::string> serviceName,
                                               TXTRecord txtRecord, std::uint16_t port, bool failsWhenPortInUse,
                                               std::shared_ptr<ServiceAdvertiser> advertiser, TaskSleeper& sleeper,
                                               ServiceAdvertiser::PublishedHandler published) {
    // Both ends of the stream exist before the listener does. A full stream refuses a new element
    // instead of dropping one, and acceptLoop() relies on that to hold a connection back.
    auto [connections, continuation] = ConnectionStream::make(StreamBuffering::refuseWhenFull(maxPendingConnections));
    auto listener = std::shared_ptr<LANListener>(new LANListener(std::move(executor), std::move(serviceName),
                                                                 std::move(txtRecord), port, failsWhenPortInUse,
                                                                 std::move(advertiser), sleeper, std::move(connections),
                                                                 std::move(continuation)));
    listener->published_ = std::move(published);
    return listener;
}

// connectionExecutor_ copies the executor before strand_ moves it away; this depends on the two
// members being declared in that order.
LANListener::LANListener(Executor executor, std::optional<std::string> serviceName, TXTRecord txtRecord,
                         std::uint16_t port, bool failsWhenPortInUse, std::shared_ptr<ServiceAdvertiser> advertiser,
                         TaskSleeper& sleeper, ConnectionStream connections,
                         ConnectionStream::Continuation continuation)
    : connectionExecutor_(executor),
      strand_(asio::make_strand(std::move(executor))),
      serviceName_(std::move(serviceName)),
      txtRecord_(std::move(txtRecord)),
      port_(port),
      failsWhenPortInUse_(failsWhenPortInUse),
      advertiser_(std::move(advertiser)),
      sleeper_(&sleeper),
      connections_(std::move(connections)),
      connectionsContinuation_(std::move(continuation)) {}

LANListener::~LANListener() = default;

// Plain functions returning the strand's awaitable: this compiler destroys temporaries of a
// co_await expression twice.
asio::awaitable<std::uint16_t> LANListener::start() {
    // Forwarded cancellation lets a cancelled caller interrupt the wait inside startOnStrand(),
    // which then stops the listener.
    return callOn(strand_, [self = shared_from_this()] { return self->startOnStrand(); }, CallCancellation::forwarded);
}

asio::awaitable<void> LANListener::stop() {
    return callOn(strand_, [self = shared_from_this()] { return self->stopOnStrand(); });
}

asio::awaitable<void> LANListener::stopOnStrand() {
    shutdown(nullptr);
    co_return;
}

asio::awaitable<std::uint16_t> LANListener::startOnStrand() {
    // Just an idle listener gets past these checks. phase_ stays idle until the socket is set up,
    // so a throw before then lets start() be called again.
    if (phase_ == Phase::starting || phase_ == Phase::ready) throw LANListenerError::alreadyStarted();
    if (phase_ == Phase::stopped) throw LANListenerError::stopped();

    // One socket for both families where the system allows it; IPv4 alone where it has no IPv6.
    tcp::acceptor acceptor(strand_);
    boost::system::error_code error;
    acceptor.open(tcp::v6(), error);
    if (!error) {
        acceptor.set_option(asio::ip::v6_only(false), error);
        // `error` keeps the option's failure, so the next block falls back to IPv4; the socket has
        // to be closed first because an open acceptor can't be opened again.
        if (error) acceptor.close();
    }
    if (error) {
        error.clear();
        acceptor.open(tcp::v4(), error);
    }
    if (error) throw boost::system::system_error(error);
    // Must be set before the bind: it lets the port be taken again while old connections on it
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) throw boost::system::system_error(error);

    acceptor_.emplace(std::move(acceptor));
    phase_ = Phase::starting;
    startWaiter_ = std::make_shared<TaskCompletion>(strand_);
    // Taken first: spawning onto the strand we are on runs the task at once, and it may be
    // up (and clear startWaiter_) before it first waits.
    auto waiter = startWaiter_;
    runTask_ = CancellableTask::spawn(strand_, [self = shared_from_this()] { return self->run(); });

    bool cancelled = false;
    try {
        co_await waiter->wait();
    } catch (const boost::system::system_error&) {
        // A finished waiter means the exception is the run task's own result, such as a busy port,
        // and goes to the caller unchanged. Otherwise the wait itself was interrupted.
        if (waiter->isDone()) throw;
        cancelled = true;
    }
    if (cancelled) {
        if (phase_ == Phase::starting) shutdown(nullptr);
        throw LANListenerError::stopped();
    }
    co_return boundPort_;
}

asio::awaitable<void> LANListener::run() {
    bool bound = co_await bindWhenFree();
    if (!bound) co_return;

    boost::system::error_code error;
    acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        shutdown(listenerSystemError(error));
        co_return;
    }
    // With port_ 0 the system picks the port, say 49731, so the real number is read back here for
    // the advertisement and for start()'s result.
    auto local = acceptor_->local_endpoint(error);
    if (error || local.port() == 0) {
        shutdown(std::make_exception_ptr(LANListenerError::noPort()));
        co_return;
    }
    boundPort_ = local.port();
    phase_ = Phase::ready;
    if (serviceName_ && advertiser_) {
        registration_ = advertiser_->advertise(
            ServiceAdvertisement{*serviceName_, std::string(VeltoBonjour::serviceType), boundPort_, txtRecord_},
            published_);
    }
    // Moving the waiter out leaves startWaiter_ null, so a later shutdown() has no start to fail.
    // boundPort_ is set by now, as the resumed start() returns it.
    if (auto waiter = std::move(startWaiter_)) waiter->complete();
    co_await acceptLoop();
}

asio::awaitable<bool> LANListener::bindWhenFree() {
    // Asks the open socket which family startOnStrand() settled on, since the address to bind must
    // be of the same family.
    auto protocol = acceptor_->local_endpoint().protocol();
    tcp::endpoint endpoint(protocol == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                 : asio::ip::address(asio::ip::address_v4::any()),
                           port_);
    for (;;) {
        boost::system::error_code error;
        acceptor_->bind(endpoint, error);
        if (!error) co_return true;
        // Only a busy port is worth waiting for, and there is no limit on the tries. With 500 ms
        // between them, a port freed after 1.2 s is taken by the fourth try, at about 1.5 s.
        if (error != asio::error::address_in_use || failsWhenPortInUse_) {
            shutdown(listenerSystemError(error));
            co_return false;
        }
        // Waits for the port to come free, as long as nobody stops the listener.
        try {
            resting_ = true;
            co_await sleeper_->sleep(busyPortRetryInterval);
            resting_ = false;
        } catch (const boost::system::system_error&) {
            resting_ = false;
            co_return false;
        }
        // A stop may come after the sleep has ended but before this resumes, when cancelling has
        // no effect; the acceptor is closed by then.
        if (phase_ != Phase::starting) co_return false;
    }
}

asio::awaitable<void> LANListener::acceptLoop() {
    while (phase_ == Phase::ready) {
        boost::system::error_code error;
        // The new socket runs on connectionExecutor_, not on the listener's strand. Errors land in
        // `error`, so closing the acceptor ends the wait without an exception.
        tcp::socket socket = co_await acceptor_->async_accept(connectionExecutor_,
                                                              asio::redirect_error(asio::use_awaitable, error));
        if (phase_ != Phase::ready) co_return;
        if (!error) {
            auto connection = LANConnection::make(std::move(socket));
            // While as many wait unread as may, accepting waits too: the rest wait in the
            // system's queue in the order they came, so that a flood of connections cannot
            // push out one that came before most of it.
            while (connectionsContinuation_.yield(connection) == StreamYieldResult::refused) {
                auto room = std::make_shared<TaskCompletion>(strand_);
                // The callback posts to the strand, so the waiter is completed there whichever
                // thread makes the room.
                connectionsContinuation_.setOnRoom(
                    [room, strand = strand_] { asio::post(strand, [room] { room->complete(); }); });
                resting_ = true;
                co_await room->waitIgnoringError();
                resting_ = false;
                if (phase_ != Phase::ready) co_return;
            }
            continue;
        }
        // Without the pause below, running out of descriptors would make this loop spin, because
        // the connection stays queued and accept fails again at once.
        if (!isTransientAcceptError(error)) {
            shutdown(listenerSystemError(error));
            co_return;
        }
        try {
            resting_ = true;
            co_await sleeper_->sleep(acceptPause);
            resting_ = false;
        } catch (const boost::system::system_error&) {
            resting_ = false;
            co_return;
        }
    }
}

// The first call decides the outcome and later ones do nothing. Before any start there is no
// acceptor, task or waiter to end, but phase_ still becomes stopped and a later start() throws.
void LANListener::shutdown(std::exception_ptr error) {
    if (phase_ == Phase::stopped) return;
    phase_ = Phase::stopped;
    // Ends a pause or a wait for a busy port; an accept in progress ends with the socket.
    if (resting_ && runTask_) runTask_->cancel();
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    registration_.reset();
    // The reader sees a plain end of the stream even after a failure; the error reaches just a
    // start() that is still waiting.
    connectionsContinuation_.finish();
    if (auto waiter = std::move(startWaiter_))
        waiter->complete(error ? error : std::make_exception_ptr(LANListenerError::stopped()));
}

}  // namespace velto
