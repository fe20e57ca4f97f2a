/*
 * Drives a listener that accepts loopback TCP connections and advertises itself as a service, then
 * checks the text records such an advertisement carries. The listener runs on the engine loop's
 * executor, while the test thread plays the peers with blocking sockets and collects results
 * through loop.await or futures. Time moves by hand: a test waits until the listener sleeps for a
 * given interval and then advances the sleeper, so a retry happens only when the test lets it. The
 * record tests at the end need no listener and go straight to the parser and the builder.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/LAN/RecordingServiceAdvertiser.h"
#include "VeltoCore/LAN/VeltoBonjour.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "support/EngineLoop.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Passed to each listener the fixture makes; the first test expects it back unchanged in the
// advertisement.
const LANListener::TXTRecord txt{{"id", std::string(32, 'a')}, {"name", "Desk"}, {"v", "2"}};

// An IPv4 loopback address, which is why the host side reports its peers as 127.0.0.1.
tcp::endpoint loopbackPort(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Blocks until the future is ready and uses it up. Success and an exception of another type both
// give nullopt, so a comparison with the expected error fails instead of an exception leaving the
// test.
template <class E, class T>
std::optional<E> failureOf(std::future<T>& future) {
    try {
        future.get();
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// Waits until the host has closed the peer's connection.
bool closedByHost(tcp::socket& peer) {
    std::uint8_t byte;
    boost::system::error_code error;
    // Blocks while the connection is open and silent. An orderly close ends in eof, while a close
    // with data still unread can reach the peer as a reset, so either counts. A byte that arrives
    // leaves the error clear and gives false.
    peer.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
}

struct ListenerFixture : ::testing::Test {
    EngineLoop loop;
    // Never run: the peers' sockets and acceptors use only synchronous calls, which need no thread
    // behind the context.
    asio::io_context peers;
    ManualTaskSleeper sleeper;
    std::shared_ptr<RecordingServiceAdvertiser> advertiser = std::make_shared<RecordingServiceAdvertiser>();

    // Port 0 lets the system pick a free port, which start() then returns. A name of nullopt means
    // a listener that does not advertise.
    std::shared_ptr<LANListener> make(std::uint16_t port, bool failsWhenPortInUse,
                                      std::optional<std::string> name = "Desk") {
        return LANListener::make(loop.executor(), std::move(name), txt, port, failsWhenPortInUse, advertiser, sleeper);
    }
    // Waits for an accepted connection. A nullopt means the sequence has ended, which the tests
    // take as the sign that the listener is finished.
    std::optional<std::shared_ptr<LANConnection>> nextConnection(LANListener& listener) {
        return loop.await(listener.connections().next());
    }
};

using LANListenerTest = ListenerFixture;

// Follows one listener through its whole life: start, one peer, a refused second start, stop, and
// a refused start after the stop.
TEST_F(LANListenerTest, BindsAFreePortAdvertisesItAndHandsOutUnstartedConnections) {
    auto listener = make(0, false);
    std::uint16_t port = loop.await(listener->start());
    ASSERT_NE(port, 0);
    EXPECT_EQ(advertiser->active(), (std::vector<ServiceAdvertisement>{{"Desk", "_velto._tcp", port, txt}}));

    tcp::socket peer(peers);
    peer.connect(loopbackPort(port));
    auto connection = nextConnection(*listener);
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->remoteHost(), "127.0.0.1");
    // Unstarted: what the peer sends waits until the host starts the connection.
    asio::write(peer, asio::buffer(FrameCodec::encode(SignalingMessage::bye("hi").encoded())));
    EXPECT_EQ((*connection)->incoming().bufferedCount(), 0u);
    loop.await((*connection)->start());
    EXPECT_EQ(loop.await((*connection)->incoming().next()), SignalingMessage::bye("hi"));

    // Spawned with use_future rather than awaited, so the exception stays in the future for
    // failureOf to inspect.
    auto again = asio::co_spawn(loop.executor(), listener->start(), asio::use_future);
    EXPECT_EQ(failureOf<LANListenerError>(again), LANListenerError::alreadyStarted());

    loop.await(listener->stop());
    EXPECT_EQ(nextConnection(*listener), std::nullopt);
    EXPECT_TRUE(advertiser->active().empty());
    auto afterStop = asio::co_spawn(loop.executor(), listener->start(), asio::use_future);
    // Stopped wins over alreadyStarted, though both would be true here: a listener cannot be used
    // again after stop().
    EXPECT_EQ(failureOf<LANListenerError>(afterStop), LANListenerError::stopped());
    // The handed-out connection outlives the listener.
    loop.await((*connection)->send(SignalingMessage::bye("still here")));
    loop.await((*connection)->close());
}

// The name governs only the advertisement; binding and handing out connections work the same
// without it.
TEST_F(LANListenerTest, WithoutAServiceNameNothingIsAdvertised) {
    auto listener = make(0, false, std::nullopt);
    auto port = loop.await(listener->start());
    tcp::socket peer(peers);
    peer.connect(loopbackPort(port));
    EXPECT_TRUE(nextConnection(*listener));
    EXPECT_TRUE(advertiser->advertised().empty());
    loop.await(listener->stop());
}

TEST_F(LANListenerTest, ABusyPortFailsAtOnceOnlyWhenAskedTo) {
    // Keeps a port chosen by the system occupied until the test closes it, so the bind is sure to
    // meet a busy port.
    tcp::acceptor holder(peers, tcp::endpoint(tcp::v4(), 0));
    auto busyPort = holder.local_endpoint().port();

    auto failing = make(busyPort, true);
    auto failed = asio::co_spawn(loop.executor(), failing->start(), asio::use_future);
    auto error = failureOf<boost::system::system_error>(failed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), asio::error::address_in_use);
    // A failed start is final: the connections end, and a retry reports stopped rather than the
    // bind error again.
    EXPECT_EQ(nextConnection(*failing), std::nullopt);
    auto retry = asio::co_spawn(loop.executor(), failing->start(), asio::use_future);
    EXPECT_EQ(failureOf<LANListenerError>(retry), LANListenerError::stopped());

    // Without failing, the listener waits for the port and takes it once it is free.
    auto waiting = make(busyPort, false);
    auto started = asio::co_spawn(loop.executor(), waiting->start(), asio::use_future);
    // The first wait shows that one attempt failed. The wait after the advance shows that a second
    // attempt ran and failed as well, so the two checks below look at a listener that is still
    // retrying.
    ASSERT_TRUE(sleeper.waitForSleep(LANListener::busyPortRetryInterval));
    sleeper.advance(LANListener::busyPortRetryInterval);
    ASSERT_TRUE(sleeper.waitForSleep(LANListener::busyPortRetryInterval));
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(advertiser->advertised().empty());
    // The port has to be free before the sleeper advances. Otherwise the retry would find it busy,
    // sleep again, and leave started.get() blocked.
    holder.close();
    sleeper.advance(LANListener::busyPortRetryInterval);
    EXPECT_EQ(started.get(), busyPort);
    loop.await(waiting->stop());
}

// The holder stays open to the end of the test, so neither start can succeed; each can only be
// ended from outside.
TEST_F(LANListenerTest, StoppingOrCancellingAStartThatWaitsEndsTheListener) {
    tcp::acceptor holder(peers, tcp::endpoint(tcp::v4(), 0));
    auto busyPort = holder.local_endpoint().port();

    auto stopped = make(busyPort, false);
    auto start = asio::co_spawn(loop.executor(), stopped->start(), asio::use_future);
    // Makes sure start() is already in its retry pause, so that stop() interrupts the wait and
    // does not come before the first attempt.
    ASSERT_TRUE(sleeper.waitForSleep(LANListener::busyPortRetryInterval));
    loop.await(stopped->stop());
    EXPECT_EQ(failureOf<LANListenerError>(start), LANListenerError::stopped());
    EXPECT_EQ(nextConnection(*stopped), std::nullopt);

    auto cancelled = make(busyPort, false);
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> result;
    // The handler carries the cancellation slot, through which the signal reaches the coroutine,
    // and the promise brings the outcome back to the test thread.
    asio::co_spawn(loop.executor(), cancelled->start(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::uint16_t) {
                       result.set_value(error);
                   }));
    ASSERT_TRUE(sleeper.waitForSleep(LANListener::busyPortRetryInterval));
    // A cancellation signal is not thread-safe, so it is emitted on the executor that runs the
    // coroutine and not on the test thread.
    asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    // A non-null pointer means start() ended in an exception; which one is left open here. The
    // checks after it show that cancelling finishes the listener just as stop() does.
    EXPECT_TRUE(result.get_future().get());
    EXPECT_EQ(nextConnection(*cancelled), std::nullopt);
    auto again = asio::co_spawn(loop.executor(), cancelled->start(), asio::use_future);
    EXPECT_EQ(failureOf<LANListenerError>(again), LANListenerError::stopped());
}

// Past the eight that may wait unread, accepting waits: the rest wait in the system's queue,
// none is closed, and each is handed out in the order it came.
TEST_F(LANListenerTest, ConnectionsBeyondEightWaitingWaitTheirTurnInOrder) {
    auto listener = make(0, false);
    auto port = loop.await(listener->start());
    // With room for eight this makes 35 clients, so the buffer has to fill and drain several times
    // over.
    constexpr std::size_t count = LANListener::maxPendingConnections * 4 + 3;
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(peers);
        // Succeeds even while the listener is not accepting, because the system completes the
        // handshake for connections in its own queue.
        clients.back().connect(loopbackPort(port));
        // Each says who it is, so the test can tell the delivered connections apart.
        asio::write(clients.back(), asio::buffer(FrameCodec::encode(SignalingMessage::bye(std::to_string(i)).encoded())));
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Taking one connection makes room for another, so the loop itself keeps the accepting
        // going. The message read below must carry the number i, which proves the order.
        auto connection = nextConnection(*listener);
        ASSERT_TRUE(connection) << i;
        loop.await((*connection)->start());
        EXPECT_EQ(loop.await((*connection)->incoming().next()), SignalingMessage::bye(std::to_string(i)));
        loop.await((*connection)->close());
    }
    // Stopping while one waits for room closes it.
    std::vector<tcp::socket> more;
    // With room for eight this opens ten: indexes 0 to 7 fill the buffer, and index 8, checked at
    // the end, is the first that finds no room.
    for (std::size_t i = 0; i < LANListener::maxPendingConnections + 2; ++i) {
        more.emplace_back(peers);
        more.back().connect(loopbackPort(port));
    }
    // Accepting happens on the engine loop, so the test has to poll until the buffer is full. The
    // deadline turns a buffer that never fills into a failed assertion instead of an endless loop.
    auto full = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listener->connections().bufferedCount() < LANListener::maxPendingConnections &&
           std::chrono::steady_clock::now() < full)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(listener->connections().bufferedCount(), LANListener::maxPendingConnections);
    loop.await(listener->stop());
    EXPECT_TRUE(closedByHost(more[LANListener::maxPendingConnections]));
}

// Holds every free descriptor of the process until released, under a lowered limit.
class DescriptorExhaustion {
public:
    // Lowers only the soft limit, to at most 512, so that dup() fails after a short loop. The hard
    // limit stays as it was, which lets the destructor raise the soft limit again without
    // privileges.
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            int fd = dup(STDIN_FILENO);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() {
        release();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // Clearing the list makes a second call harmless. Without it, the destructor could close
    // descriptor numbers that had since been given to something else.
    void release() {
        for (int fd : held_) close(fd);
        held_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(LANListenerTest, RunningOutOfDescriptorsPausesAcceptingAndGoesOn) {
    auto listener = make(0, false);
    auto port = loop.await(listener->start());
    // Opened first: the socket and the peers' event loop need descriptors of their own.
    tcp::socket client(peers);
    client.open(tcp::v4());
    {
        DescriptorExhaustion exhaustion;
        // Needs no new descriptor, since the client's socket is already open and the system
        // completes the handshake without an accept.
        client.connect(loopbackPort(port));
        // The accept fails for want of a descriptor; the listener rests and tries again.
        ASSERT_TRUE(sleeper.waitForSleep(LANListener::acceptPause));
        sleeper.advance(LANListener::acceptPause);
        // A second pause shows that the listener tried again, failed again, and did not give up.
        ASSERT_TRUE(sleeper.waitForSleep(LANListener::acceptPause));
    }
    // The descriptors were given back at the end of the scope, so the attempt this wakes can
    // accept the client that has been waiting in the system's queue.
    sleeper.advance(LANListener::acceptPause);
    auto connection = nextConnection(*listener);
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->remoteHost(), "127.0.0.1");
    loop.await(listener->stop());
}

struct AdvertisementCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    std::string name;
    LANListener::TXTRecord record;
    std::optional<std::int64_t> version;  // absent: no advertisement
};

class VeltoBonjourAdvertisement : public ::testing::TestWithParam<AdvertisementCase> {};

TEST_P(VeltoBonjourAdvertisement, ParsesOnlyCompleteRecords) {
    const auto& row = GetParam();
    auto advertisement = VeltoBonjour::advertisement(row.record);
    if (!row.version) {
        EXPECT_FALSE(advertisement);
        return;
    }
    ASSERT_TRUE(advertisement);
    // The ID and the name must come through exactly as the record holds them; only the version is
    // converted.
    EXPECT_EQ(advertisement->deviceID.rawValue(), row.record.at("id"));
    EXPECT_EQ(advertisement->name, row.record.at("name"));
    EXPECT_EQ(advertisement->protocolVersion, *row.version);
}

const std::string validID = "0123456789abcdef0123456789abcdef";

// Each rejected row spoils a valid record in one respect. The version is a whole signed 64-bit
// number with at most one sign: "+3" gives 3, while "+-2", "2.0" and " 2" are refused, and one
// more than 9223372036854775807 is refused rather than wrapped or clamped. IDs fail for upper-case
// letters and for 31 characters, which is what substr(1) leaves. An empty name is accepted, but a
// missing one is not.
INSTANTIATE_TEST_SUITE_P(
    Records, VeltoBonjourAdvertisement,
    ::testing::Values(
        AdvertisementCase{"Complete", {{"id", validID}, {"name", "Desk"}, {"v", "2"}}, 2},
        AdvertisementCase{"EmptyNameAndExtraKeys", {{"id", validID}, {"name", ""}, {"v", "2"}, {"x", "y"}}, 2},
        AdvertisementCase{"NegativeVersion", {{"id", validID}, {"name", "n"}, {"v", "-7"}}, -7},
        AdvertisementCase{"PlusSign", {{"id", validID}, {"name", "n"}, {"v", "+3"}}, 3},
        AdvertisementCase{"LargestVersion", {{"id", validID}, {"name", "n"}, {"v", "9223372036854775807"}},
                          9223372036854775807},
        AdvertisementCase{"VersionOutOfRange", {{"id", validID}, {"name", "n"}, {"v", "9223372036854775808"}}, {}},
        AdvertisementCase{"UpperCaseID", {{"id", "0123456789ABCDEF0123456789abcdef"}, {"name", "n"}, {"v", "2"}}, {}},
        AdvertisementCase{"ShortID", {{"id", validID.substr(1)}, {"name", "n"}, {"v", "2"}}, {}},
        AdvertisementCase{"NoName", {{"id", validID}, {"v", "2"}}, {}},
        AdvertisementCase{"NoID", {{"name", "n"}, {"v", "2"}}, {}},
        AdvertisementCase{"NoVersion", {{"id", validID}, {"name", "n"}}, {}},
        AdvertisementCase{"EmptyVersion", {{"id", validID}, {"name", "n"}, {"v", ""}}, {}},
        AdvertisementCase{"LonePlus", {{"id", validID}, {"name", "n"}, {"v", "+"}}, {}},
        AdvertisementCase{"LoneMinus", {{"id", validID}, {"name", "n"}, {"v", "-"}}, {}},
        AdvertisementCase{"TwoSigns", {{"id", validID}, {"name", "n"}, {"v", "+-2"}}, {}},
        AdvertisementCase{"Fraction", {{"id", validID}, {"name", "n"}, {"v", "2.0"}}, {}},
        AdvertisementCase{"LeadingSpace", {{"id", validID}, {"name", "n"}, {"v", " 2"}}, {}},
        AdvertisementCase{"TrailingSpace", {{"id", validID}, {"name", "n"}, {"v", "2 "}}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(VeltoBonjour, TheTXTRecordHoldsTheIDTheNameAsGivenAndTheVersion) {
    auto id = *DeviceID::make(validID);
    // Outer spaces, a tab, markup and a non-ASCII letter are all kept, so no cleaning happens when
    // the record is built.
    std::string name = "  Zoë's <b>Desk</b>\t";
    EXPECT_EQ(VeltoBonjour::txtRecord(id, name),
              (VeltoBonjour::TXTRecord{{"id", validID}, {"name", name}, {"v", "2"}}));
    // Parsing what was just built returns the same three values, so the builder and the parser
    // must agree on the keys.
    EXPECT_EQ(VeltoBonjour::advertisement(VeltoBonjour::txtRecord(id, name)), LANAdvertisement(id, name, 2));
    EXPECT_EQ(VeltoBonjour::serviceType, "_velto._tcp");
}

}  // namespace
}  // namespace velto
