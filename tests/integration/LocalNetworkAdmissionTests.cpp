// Strangers on the local network cannot lock the owner out: over real loopback TCP, silent
// connections from a few addresses (IPv4, or many addresses of one IPv6 /64 in a network
// namespace of the test's own) hold what they may while a paired device connects and streams,
// and each silent one is closed once its short hello deadline has passed.
#include "HostServiceHarness.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/ipv6.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "support/LoopbackConnections.h"

namespace velto::host::sessiontest {
namespace {

using tcp = asio::ip::tcp;
using velto::testing::readToEnd;

// Runs `body` on a thread of its own inside a new network namespace whose loopback is up and
// also holds `addresses` (IPv6, each with a /64 prefix); sockets made there stay in it. Gives
// why it could not, or nothing.
std::optional<std::string> inNetworkNamespace(const std::vector<std::string>& addresses, const std::function<void()>& body) {
    std::optional<std::string> why;
    std::exception_ptr failure;
    std::thread worker([&] {
        auto fail = [&](const std::string& step) { why = step + ": " + std::strerror(errno); };
        if (unshare(CLONE_NEWNET) != 0) return fail("unshare");
        int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq up{};
        std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(v4, SIOCGIFFLAGS, &up) != 0) fail("loopback flags");
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (!why && ioctl(v4, SIOCSIFFLAGS, &up) != 0) fail("loopback up");
        for (const auto& address : addresses) {
            if (why) break;
            in6_ifreq request{};
            inet_pton(AF_INET6, address.c_str(), &request.ifr6_addr);
            request.ifr6_prefixlen = 64;
            request.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
            if (ioctl(v6, SIOCSIFADDR, &request) != 0) fail("address " + address);
        }
        close(v4);
        close(v6);
        if (why) return;
        // A new address stays tentative for a moment, even on the loopback.
        auto usable = [&] {
            for (const auto& address : addresses) {
                boost::system::error_code error;
                asio::io_context io;
                tcp::socket probe(io);
                probe.open(tcp::v6(), error);
                probe.bind(tcp::endpoint(asio::ip::make_address(address), 0), error);
                if (error) return false;
            }
            return true;
        };
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!usable()) {
            if (std::chrono::steady_clock::now() > end) {
                why = "the addresses never became usable";
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return why;
}

class LocalNetworkAdmissionTest : public HostServiceFixture {
protected:
    // One TCP connection from `source` to `acceptor`: the host's end as the listener hands it
    // out, and the client's socket on the session loop.
    std::pair<std::shared_ptr<LANConnection>, tcp::socket> connect(tcp::acceptor& acceptor, const std::string& source) {
        auto [client, server] = velto::testing::connectFrom(acceptor, source, loop.executor(), loop.executor());
        return {LANConnection::make(std::move(server)), std::move(client)};
    }

    // The paired device over its connection: signalling, then streaming.
    std::shared_ptr<TestClient> connectOwner(std::shared_ptr<LANConnection> host, tcp::socket client) {
        auto clientChannel = LANConnection::make(std::move(client));
        loop.await(clientChannel->start());
        return connectPaired(AuthorizationTier::full, clientCapabilities, std::move(host), std::move(clientChannel));
    }
};

TEST_F(LocalNetworkAdmissionTest, SilentStrangersNeverHoldTheOwnersSlot) {
    struct Case {
        const char* name;
        // IPv6 addresses of the test's own namespace; none: IPv4 loopback addresses here.
        std::vector<std::string> namespaceAddresses;
        std::string listenOn;
        std::vector<std::string> strangers;
        std::vector<bool> admitted;
        std::string owner;
    };
    const std::vector<Case> cases{
        {"two IPv4 addresses, two silent connections each",
         {},
         "127.0.0.1",
         {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"},
         {true, true, true, false},
         "127.0.0.9"},
        {"five addresses of one IPv6 /64",
         {"fd00:7e57::1", "fd00:7e57::a", "fd00:7e57::b", "fd00:7e57::c", "fd00:7e57::d", "fd00:7e57::e",
          "fd00:7e58::9"},
         "fd00:7e57::1",
         {"fd00:7e57::a", "fd00:7e57::b", "fd00:7e57::c", "fd00:7e57::d", "fd00:7e57::e"},
         {true, true, false, false, false},
         "fd00:7e58::9"},
    };
    startService();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::pair<std::shared_ptr<LANConnection>, tcp::socket>> strangers;
        std::optional<std::pair<std::shared_ptr<LANConnection>, tcp::socket>> owner;
        auto connectAll = [&] {
            tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address(k.listenOn), 0));
            for (const auto& source : k.strangers) strangers.push_back(connect(acceptor, source));
            owner.emplace(connect(acceptor, k.owner));
        };
        if (k.namespaceAddresses.empty()) {
            connectAll();
        } else if (auto why = inNetworkNamespace(k.namespaceAddresses, connectAll)) {
            // As the DNS-SD tests: without the right to make a namespace there is no /64 here.
            GTEST_SKIP() << "no network namespace of the test's own: " << *why;
        }

        for (auto& stranger : strangers) admit(stranger.first);
        std::size_t admitted = 0;
        for (auto expected : k.admitted) admitted += expected ? 1 : 0;
        EXPECT_EQ(sessionCount(), admitted);
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            if (k.admitted[i]) continue;
            auto said = readToEnd(strangers[i].second);
            EXPECT_NE(said.find("busy"), std::string::npos) << "stranger " << i << " said: " << said;
        }

        auto c = connectOwner(owner->first, std::move(owner->second));
        EXPECT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded > 0; }));
        EXPECT_EQ(sessionCount(), admitted + 1);

        // Only the short deadline passes, far below the 30 s to get connected: every silent
        // connection is told and closed, and the owner streams on.
        auto start = sleeper.now();
        ASSERT_TRUE(sleeper.waitForSleep(HostService::helloDeadline, admitted + 1));
        sleeper.advance(HostService::helloDeadline);
        EXPECT_TRUE(waitUntil([&] {
            sleeper.advance(HostSessionCoordinator::lingerDuration);
            return sessionCount() == 1;
        }));
        EXPECT_LT(sleeper.now() - start, std::chrono::nanoseconds(HostService::preAuthDeadline));
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            if (!k.admitted[i]) continue;
            auto said = readToEnd(strangers[i].second);
            EXPECT_NE(said.find("timeout"), std::string::npos) << "stranger " << i << " said: " << said;
        }
        EXPECT_TRUE(logged("no hello and offer within 5 s"));
        auto frames = c->record.snapshot().framesDecoded;
        EXPECT_TRUE(c->waitFor([frames](const auto& r) { return r.framesDecoded > frames; }));
        EXPECT_FALSE(c->record.snapshot().byeReason().has_value());

        // The owner leaves; the next case starts with no session.
        c->sendSignaling(SignalingMessage::bye("disconnect"));
        ASSERT_TRUE(waitUntil([&] {
            sleeper.advance(HostSessionCoordinator::lingerDuration);
            return sessionCount() == 0;
        }));
    }
}

// The slot kept for the owner takes no one else: a device that is not paired is told "busy"
// at its hello, without a pairing code or a throttle token.
TEST_F(LocalNetworkAdmissionTest, AnUnpairedDeviceInTheKeptSlotIsBusy) {
    startService();
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::pair<std::shared_ptr<LANConnection>, tcp::socket>> strangers;
    for (const auto* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
        strangers.push_back(connect(acceptor, source));
        admit(strangers.back().first);
    }
    auto [host, socket] = connect(acceptor, "127.0.0.4");
    admit(host);
    EXPECT_EQ(sessionCount(), 4u);
    EXPECT_TRUE(logged("admitting a connection for a paired device only"));

    auto clientChannel = LANConnection::make(std::move(socket));
    loop.await(clientChannel->start());
    auto c = TestClient::make(loop, clientChannel, std::make_shared<SoftwareDeviceSigner>(), std::nullopt, clientCapabilities);
    clients.push_back(c);
    c->connect();
    EXPECT_TRUE(c->waitFor([](const auto& r) { return r.byeReason() == "busy"; }));
    EXPECT_TRUE(logged("refusing an unpaired session: the last slot is kept for paired devices"));
    EXPECT_EQ(throttle->state().tokens, PairingThrottle::Limits{}.capacity);
    EXPECT_TRUE(presenter->events().empty());
}

}  // namespace
}  // namespace velto::host::sessiontest
