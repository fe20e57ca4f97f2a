#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/LAN/ServiceAdvertiser.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/TaskCompletion.h"
#include "VeltoCore/Support/TaskSleeper.h"

namespace velto {

class LANListenerError : public std::runtime_error {
public:
    enum class Case { alreadyStarted, stopped, noPort };

    static LANListenerError alreadyStarted() { return LANListenerError(Case::alreadyStarted); }
    static LANListenerError stopped() { return LANListenerError(Case::stopped); }
    static LANListenerError noPort() { return LANListenerError(Case::noPort); }

    Case errorCase() const { return case_; }
    friend bool operator==(const LANListenerError& a, const LANListenerError& b) { return a.case_ == b.case_; }

private:
    explicit LANListenerError(Case errorCase);
    Case case_;
};

// The host's TCP listener on every address (IPv6 and IPv4 on one socket where the system
// allows it), with its DNS-SD advertisement. Accepted connections are handed out unstarted
// on `connections()`. Used once: after stopping, a new listener is made. Its calls run one
// at a time on a strand of its own.
class LANListener final : public std::enable_shared_from_this<LANListener> {
public:
    using Executor = boost::asio::any_io_executor;
    using TXTRecord = std::map<std::string, std::string>;
    using ConnectionStream = BoundedStream<std::shared_ptr<LANConnection>>;

    // Accepted connections that may wait for the reader; while so many wait, accepting waits
    // and the rest stay in the system's queue.
    static constexpr std::size_t maxPendingConnections = 8;
    // How long accepting rests after the system refused one connection (out of descriptors,
    // a connection reset before it was taken).
    static constexpr std::chrono::milliseconds acceptPause{100};
    // How often a busy port is tried again when the listener waits for it.
    static constexpr std::chrono::milliseconds busyPortRetryInterval{500};

    // `port` 0 binds any free port. Without `serviceName` or `advertiser` nothing is
    // advertised; `published` is told whether the network sees the advertisement (see
    // `ServiceAdvertiser`). Accepted connections run on `executor`; pauses sleep on `sleeper`,
    // which must outlive the listener.
    static std::shared_ptr<LANListener> make(Executor executor, std::optional<std::string> serviceName,
                                             TXTRecord txtRecord, std::uint16_t port, bool failsWhenPortInUse,
                                             std::shared_ptr<ServiceAdvertiser> advertiser = nullptr,
                                             TaskSleeper& sleeper = SystemTaskSleeper::shared(),
                                             ServiceAdvertiser::PublishedHandler published = {});

    ~LANListener();

    ConnectionStream& connections() { return connections_; }
    const std::optional<std::string>& serviceName() const { return serviceName_; }
    const TXTRecord& txtRecord() const { return txtRecord_; }
    std::uint16_t port() const { return port_; }
    bool failsWhenPortInUse() const { return failsWhenPortInUse_; }

    // Returns the bound port once the listener accepts. Throws LANListenerError
    // (alreadyStarted, stopped, noPort) or the system error that stopped it; a busy port
    // with failsWhenPortInUse throws boost::system::system_error with EADDRINUSE. A socket
    // that cannot be made at all throws and leaves the listener unstarted. Cancelling the
    // caller while it waits stops the listener.
    boost::asio::awaitable<std::uint16_t> start();
    // Stops accepting and advertising; `connections()` ends after what it holds.
    boost::asio::awaitable<void> stop();

private:
    enum class Phase { idle, starting, ready, stopped };

    LANListener(Executor executor, std::optional<std::string> serviceName, TXTRecord txtRecord, std::uint16_t port,
                bool failsWhenPortInUse, std::shared_ptr<ServiceAdvertiser> advertiser, TaskSleeper& sleeper,
                ConnectionStream connections, ConnectionStream::Continuation continuation);

    // On the strand.
    boost::asio::awaitable<std::uint16_t> startOnStrand();
    boost::asio::awaitable<void> stopOnStrand();
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<bool> bindWhenFree();
    boost::asio::awaitable<void> acceptLoop();
    void shutdown(std::exception_ptr error);

    Executor connectionExecutor_;
    boost::asio::strand<Executor> strand_;
    std::optional<std::string> serviceName_;
    TXTRecord txtRecord_;
    std::uint16_t port_;
    bool failsWhenPortInUse_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    ServiceAdvertiser::PublishedHandler published_;
    TaskSleeper* sleeper_;
    ConnectionStream connections_;
    ConnectionStream::Continuation connectionsContinuation_;
    Phase phase_ = Phase::idle;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<TaskCompletion> startWaiter_;
    std::uint16_t boundPort_ = 0;
    std::unique_ptr<ServiceAdvertiser::Registration> registration_;
    std::shared_ptr<CancellableTask> runTask_;
    // True while the run task sleeps (a busy port, a pause after a failed accept).
    bool resting_ = false;
};

}  // namespace velto
