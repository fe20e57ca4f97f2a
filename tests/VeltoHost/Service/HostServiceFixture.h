/*
 * Puts a HostService together from in-memory parts and gives tests the means to act on it and wait
 * for it. Calls into the service go through onMain(), which runs a step on the main loop and hands
 * back its result; what happens later is polled for with waitUntil(), and timers move when a test
 * advances the sleeper. The service holds the host end of each TestChannel while the test reads
 * the client end. At the end held closes are released, the service is stopped while time moves,
 * both loops stop, and the log sink is put back last.
 */
#pragma once
// A host service on two event loops of its own (the main thread and the sessions'), with every
// timer on a manual clock, the device key and paired devices in memory, a recording pairing
// window, and listeners whose start a test scripts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/EngineLoop.h"
#include "VeltoCore/Identity/InMemoryKeyStore.h"
#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/Pairing/InMemoryPairStore.h"
#include "VeltoCore/Power/RecordingPowerAssertionBackend.h"
#include "VeltoCore/Session/InMemorySignalingChannel.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Input/RecordingEventPoster.h"
#include "VeltoHost/Pairing/RecordingPairingPresenter.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/SessionError.h"

namespace velto::host::servicetest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Real time, unlike the service's own timers. It is spent in full only when a wait fails.
inline constexpr auto deadline = std::chrono::seconds(30);

// The condition is checked before the time, so it runs at least once. It is called again and again
// and may have effects: stopService() moves the manual clock inside it.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds within = deadline) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits, on whatever executor awaits it, until opened.
class Gate {
public:
    asio::awaitable<void> wait() {
        auto executor = co_await asio::this_coro::executor;
        // A timer set to the end of time does not run out by itself, so the wait ends through the
        // cancel in open().
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            // Looking at open_ and joining the list happen under one lock. Otherwise open() could
            // run between the two and leave this waiter behind for good.
            std::lock_guard guard(mutex_);
            if (open_) co_return;
            timers_.push_back(timer);
        }
        // A cancelled timer reports an error. It is taken into a variable so that being opened
        // looks like a normal return and not an exception.
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void open() {
        std::vector<std::shared_ptr<asio::steady_timer>> timers;
        {
            std::lock_guard guard(mutex_);
            open_ = true;
            // The list is emptied, so a second open() has nobody left to wake, and later waiters
            // return at once because open_ stays true.
            timers.swap(timers_);
        }
        // A timer must not be used from two threads at once, so the cancel runs on the timer's own
        // executor. On a loop with one thread this also means it comes after the waiter has
        // suspended; a cancel before async_wait would have no effect and the waiter would sleep
        // on.
        for (auto& timer : timers) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

// A signalling channel whose other end the test holds. Its start can hang until the channel is
// closed (a transport that never becomes ready), and its close can hang until released (a
// session that ignores cancellation).
struct ChannelOptions {
    bool hangStart = false;
    bool stallClose = false;
};

class TestChannel final : public SignalingChannel {
public:
    using Options = ChannelOptions;
    explicit TestChannel(Options options = {}) : options_(options) {
        auto [host, client] = InMemorySignalingChannel::makePair();
        host_ = host;
        client_ = client;
    }
    ~TestChannel() override { releaseClose(); }

    IncomingStream& incoming() override { return host_->incoming(); }
    asio::awaitable<void> start() override {
        // This start can end only by throwing, after close() has opened the gate. The inner
        // channel is not started, so the service sees a transport that never became ready.
        if (options_.hangStart) {
            co_await closed_.wait();
            throw std::runtime_error("closed before it was ready");
        }
        co_await host_->start();
    }
    asio::awaitable<void> send(SignalingMessage message) override { co_await host_->send(std::move(message)); }
    asio::awaitable<void> close() override {
        // Counted on entry, so a close that stalls below is already visible to the test. Repeated
        // closes count as well, which is why tests ask for more than 0.
        ++closes_;
        co_await host_->close();
        // Opened before the possible stall, so a hanging start is let go even when the close
        // itself is held.
        closed_.open();
        if (options_.stallClose) co_await released_.wait();
    }

    void releaseClose() { released_.open(); }
    // The client's side sends `message` to the host.
    asio::awaitable<void> clientSends(SignalingMessage message) {
        co_await client_->start();
        co_await client_->send(std::move(message));
    }
    int closes() const { return closes_; }
    // Whether the client was answered with a helloAck.
    bool answeredHello() {
        // Called for its effect: it empties the client's queue and counts the helloAcks found
        // there.
        bye();
        return helloAcks_ > 0;
    }
    // The bye the client received, if any.
    std::optional<std::string> bye() {
        // Takes everything that has arrived, without waiting. Byes and helloAcks are both kept,
        // because a message is gone once read and either question may be asked first; other
        // messages are dropped. The first bye is the one reported, so asking again gives the same
        // answer.
        while (auto message = client_->incoming().tryNext()) {
            if (auto bye = message->get<SignalingMessage::Bye>()) byes_.push_back(bye->reason);
            if (message->get<HelloAck>()) helloAcks_++;
        }
        if (byes_.empty()) return std::nullopt;
        return byes_.front();
    }

private:
    Options options_;
    std::shared_ptr<InMemorySignalingChannel> host_;
    std::shared_ptr<InMemorySignalingChannel> client_;
    // Raised on the service's loop and read by the test thread, hence atomic. The lists of what
    // the client received have no lock, so bye() and answeredHello() belong on a single thread.
    std::atomic<int> closes_{0};
    Gate closed_;
    Gate released_;
    std::vector<std::string> byes_;
    int helloAcks_ = 0;
};

// What a scripted listener start does: give a port, or fail.
struct ListenerStart {
    // Must be set whenever error is not, because the listener start reads it without a check.
    std::optional<std::uint16_t> port;
    std::error_code error;
};

class HostServiceTest : public ::testing::Test {
protected:
    struct StartedListener {
        std::uint16_t port;
        bool failsWhenPortInUse;
    };

    void SetUp() override {
        // Log lines come from either loop as well as from the test, so the list has its own lock.
        // The sink holds a pointer to the fixture and must be taken out before the fixture goes
        // away.
        previousSink = Log::setSink([this](const LogRecord& line) {
            std::lock_guard guard(logMutex);
            logLines.push_back(line.message);
        });
    }
    void TearDown() override {
        stopService();
        // Nothing runs on the executors any more once the fixture's members go away.
        mainThread.stop();
        loop.stop();
        Log::setSink(previousSink);
    }

    // Sessions end with the service's stop; time moves until they have.
    void stopService() {
        // Makes a second call harmless: a test may stop the service itself, and TearDown() calls
        // this again.
        if (!service) return;
        // A close that is still held would keep its session from ending, and the wait below would
        // run to its limit.
        for (auto& channel : channels) channel->releaseClose();
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(mainThread.executor(), service->stop(), [stopped](std::exception_ptr, bool) { *stopped = true; });
        EXPECT_TRUE(waitUntil([&] {
            sleeper.advance(1s);
            return stopped->load() && sessionCount() == 0;
        }));
        // Comes after the wait, since sessionCount() still goes through the service.
        service.reset();
    }

    HostService::Dependencies dependencies() {
        HostService::Dependencies d;
        d.hostName = "Studio";
        d.serviceName = "Studio";
        d.keyStore = keyStore;
        d.pairStore = pairStore;
        d.sleepGuard = sleepGuard;
        d.eventPoster = eventPoster;
        d.pairingPresenter = presenter;
        d.pairingThrottle = std::make_shared<PairingThrottle>();
        d.controllingSlot = std::make_shared<ControllingSlot>();
        d.lanPortStore = portStore;
        d.systemEvents = systemEvents;
        // No screen is captured in these tests: a session that asks for a capture gets an
        // exception.
        d.captureFactory = []() -> std::shared_ptr<ScreenCaptureSession> { throw SessionError("capture"); };
        d.mainExecutor = mainThread.executor();
        d.sessionExecutor = loop.executor();
        // A plain pointer, so the sleeper must outlive the service. TearDown() drops the service
        // before the fixture's members are destroyed.
        d.sleeper = &sleeper;
        // Stands in for opening a socket. Each start is recorded, a failing one too, and takes the
        // next entry of the script; when the script is used up, the port is 40000. With a script
        // of port 5000 and then an error, the first start gives 5000, the second throws and the
        // third gives 40000.
        d.startListener = [this](std::shared_ptr<LANListener> listener) -> asio::awaitable<std::uint16_t> {
            ListenerStart next;
            {
                std::lock_guard guard(listenerMutex);
                started.push_back({listener->port(), listener->failsWhenPortInUse()});
                if (!script.empty()) {
                    next = script.front();
                    script.pop_front();
                } else {
                    next.port = 40000;
                }
            }
            if (next.error) throw boost::system::system_error(next.error);
            co_return *next.port;
        };
        return d;
    }

    // adjust sees the full set of defaults and can replace any of them. It must do so here, as the
    // set is moved into the service afterwards.
    void makeService(std::function<void(HostService::Dependencies&)> adjust = {}) {
        auto d = dependencies();
        if (adjust) adjust(d);
        service = HostService::make(std::move(d));
    }

    // Runs `step` on the main thread and gives its result.
    template <class Step>
    auto onMain(Step step) {
        // The step is passed as a parameter of the coroutine, so its frame owns it; captures of
        // the outer lambda would be gone with the temporary closure. Steps may capture the test's
        // locals by reference, since the result comes back only after the step has run.
        return mainThread.await([](Step s) -> asio::awaitable<decltype(step())> { co_return s(); }(std::move(step)));
    }
    void awaitOnMain(asio::awaitable<void> operation) { mainThread.await(std::move(operation)); }

    std::shared_ptr<TestChannel> channel(ChannelOptions options = {}) {
        auto made = std::make_shared<TestChannel>(options);
        // Kept so that stopService() can release every channel, including those a test no longer
        // holds.
        channels.push_back(made);
        return made;
    }
    void admit(std::shared_ptr<SignalingChannel> channel) {
        onMain([&] {
            service->admit(channel);
            return true;
        });
    }
    std::size_t sessionCount() {
        return onMain([&] { return service->sessions().size(); });
    }
    int refusals() {
        return onMain([&] { return service->refusals(); });
    }
    bool logged(const std::string& text) {
        // Matches any part of any line since SetUp(). Lines are not cleared, so a text logged
        // earlier in the same test counts too.
        std::lock_guard guard(logMutex);
        for (const auto& line : logLines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<StartedListener> startedListeners() {
        std::lock_guard guard(listenerMutex);
        return started;
    }

    // Members are destroyed in reverse order, so the two loops declared first outlast the service,
    // the channels and the other parts that use their executors.
    EngineLoop mainThread;
    EngineLoop loop;
    ManualTaskSleeper sleeper;
    std::shared_ptr<InMemoryKeyStore> keyStore = std::make_shared<InMemoryKeyStore>();
    std::shared_ptr<InMemoryPairStore> pairStore = std::make_shared<InMemoryPairStore>();
    std::shared_ptr<RecordingPowerAssertionBackend> powerBackend = std::make_shared<RecordingPowerAssertionBackend>();
    std::shared_ptr<DisplaySleepGuard> sleepGuard = std::make_shared<DisplaySleepGuard>(powerBackend, "Morrowglint Host session");
    std::shared_ptr<RecordingEventPoster> eventPoster = std::make_shared<RecordingEventPoster>();
    std::shared_ptr<RecordingPairingPresenter> presenter = std::make_shared<RecordingPairingPresenter>();
    std::shared_ptr<InMemoryLANPortStore> portStore = std::make_shared<InMemoryLANPortStore>();
    std::shared_ptr<ManualSystemEventSource> systemEvents = std::make_shared<ManualSystemEventSource>();
    std::shared_ptr<HostService> service;
    std::vector<std::shared_ptr<TestChannel>> channels;

    // Guards script and started, which the listener start uses on a loop while the test thread
    // reads them. A test that fills the script while the service can start listeners needs this
    // lock.
    std::mutex listenerMutex;
    std::deque<ListenerStart> script;
    std::vector<StartedListener> started;

    std::mutex logMutex;
    std::vector<std::string> logLines;
    Log::Sink previousSink;
};

}  // namespace velto::host::servicetest
