// Strangers on the local network cannot lock the owner out: over real TCP on the loopback of
// a network namespace of the test's own, with IPv6 addresses of one /64 and IPv4 ones, strangers
// hold connections that say nothing, half a frame, an unpaired hello or the owner's own hello,
// while the paired owner connects from an IPv4 address, from the strangers' /64 or from
// another: its first try streams. A flood of such connections from one /64 keeps what the host
// holds bounded, and every stranger ends within its short deadline.
#include "HostServiceHarness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/ipv6.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoHost/Service/LocalNetworkAddresses.h"
#include "support/LoopbackConnections.h"

namespace velto::host::sessiontest {
namespace {

using tcp = asio::ip::tcp;
using velto::testing::readToEnd;
// A thread of the test's own inside a new network namespace whose loopback is up and also
// holds `addresses` (IPv6, each with a /64 prefix). Sockets it makes stay in that namespace;
// everything else (the sessions' WebRTC peers above all) stays outside.
class NetworkNamespace {
  public:
    explicit NetworkNamespace(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
        worker_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ || why_; });
    }
    ~NetworkNamespace() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    // Why there is none; nothing when there is.
    std::optional<std::string> why() {
        std::lock_guard lock(mutex_);
        return why_;
    }
    // Runs `job` on the namespace's thread and waits for it; its exception comes back here.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        failure_ = nullptr;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job_ == nullptr; });
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    void serve() {
        auto why = enter();
        std::unique_lock lock(mutex_);
        why_ = why;
        ready_ = !why;
        changed_.notify_all();
        while (!stopping_) {
            changed_.wait(lock, [&] { return stopping_ || job_; });
            if (!job_) continue;
            try {
                (*job_)();
            } catch (...) {
                failure_ = std::current_exception();
            }
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::optional<std::string> enter() {
        std::optional<std::string> why;
        auto fail = [&](const std::string& step) { why = step + ": " + std::strerror(errno); };
        if (unshare(CLONE_NEWNET) != 0) {
            fail("unshare");
            return why;
        }
        int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq up{};
        std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(v4, SIOCGIFFLAGS, &up) != 0) fail("loopback flags");
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (!why && ioctl(v4, SIOCSIFFLAGS, &up) != 0) fail("loopback up");
        for (const auto& address : addresses_) {
            if (why) break;
            in6_ifreq request{};
            inet_pton(AF_INET6, address.c_str(), &request.ifr6_addr);
            request.ifr6_prefixlen = 64;
            request.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
            if (ioctl(v6, SIOCSIFADDR, &request) != 0) fail("address " + address);
        }
        close(v4);
        close(v6);
        if (why) return why;
        // A new address stays tentative for a moment, even on the loopback.
        auto usable = [&] {
            for (const auto& address : addresses_) {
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
            if (std::chrono::steady_clock::now() > end) return "the addresses never became usable";
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    const std::vector<std::string> addresses_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool stopping_ = false;
    std::optional<std::string> why_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr failure_;
    std::thread worker_;
};

constexpr const char* listenV6 = "fd00:7e57::1";
constexpr const char* ownerV4 = "127.0.0.9";
constexpr const char* ownerSameNet = "fd00:7e57::9";
constexpr const char* ownerOtherNet = "fd00:7e58::9";

// What a stranger sends once connected.
enum class Says { nothing, halfAFrame, unpairedHello, ownersHello };

// The descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}

// This process's resident memory in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class LocalNetworkAdmissionTest : public HostServiceFixture {
protected:
  struct Stranger {
      std::string source;
      tcp::socket socket;
      // On the test's clock.
      std::chrono::nanoseconds connectedAt{};
      std::optional<std::chrono::nanoseconds> endedAt;
      std::string heard;
  };

  void SetUp() override {
      HostServiceFixture::SetUp();
      ownerKey = std::make_shared<SoftwareDeviceSigner>();
      pairStore->upsert(PairedDevice{DeviceID(ownerKey->publicKey()), "Ana's phone", ownerKey->publicKey(),
                                     AuthorizationTier::full, PairingDate{}});
  }

  // A listener on every address of `network` (here when none), IPv4 ones too.
  void listen(NetworkNamespace* in = nullptr) {
      network = in;
      inNetwork([&] {
          acceptor.emplace(loop.executor());
          acceptor->open(tcp::v6());
          acceptor->set_option(asio::ip::v6_only(false));
          acceptor->bind(tcp::endpoint(tcp::v6(), 0));
          acceptor->listen();
      });
  }
  void inNetwork(const std::function<void()>& job) {
      if (network) {
          network->run(job);
      } else {
          job();
      }
  }

  // A connection from `source` (made inside the namespace): the host's end as the listener
  // hands it out, and the client's socket.
  std::pair<std::shared_ptr<LANConnection>, tcp::socket> connect(const std::string& source) {
      auto address = asio::ip::make_address(source);
      auto target = asio::ip::make_address(address.is_v6() ? listenV6 : "127.0.0.1");
      tcp::socket client(loop.executor());
      tcp::socket server(loop.executor());
      inNetwork([&] {
          client.open(address.is_v6() ? tcp::v6() : tcp::v4());
          client.bind(tcp::endpoint(address, 0));
          client.connect(tcp::endpoint(target, acceptor->local_endpoint().port()));
          acceptor->accept(server);
      });
      return {LANConnection::make(std::move(server)), std::move(client)};
  }

  Bytes framed(const Hello& hello) { return FrameCodec::encode(SignalingMessage::hello(hello).encoded()); }
  Hello helloOf(const SoftwareDeviceSigner& key, bool pinned) {
      return Hello(DeviceID(key.publicKey()), "Tablet", key.publicKey(), veltoProtocolVersion,
                   ShortAuthString::commitment(ShortAuthString::makeNonce()), pinned, clientCapabilities);
  }

  // A stranger connects from `source`, says what it says, and is admitted.
  void stranger(const std::string& source, Says says) {
      auto [host, socket] = connect(source);
      Bytes bytes;
      switch (says) {
          case Says::nothing:
              break;
          case Says::halfAFrame:
              bytes = {0, 0, 0, 200};
              bytes.insert(bytes.end(), 60, '{');
              break;
          case Says::unpairedHello:
              bytes = framed(helloOf(SoftwareDeviceSigner(), false));
              break;
          case Says::ownersHello:
              bytes = framed(helloOf(*ownerKey, true));
              break;
      }
      if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
      strangers.push_back({source, std::move(socket), sleeper.now(), std::nullopt, {}});
      admit(host);
  }

  // The paired owner's first try from `source`; streaming once it returns.
  std::shared_ptr<TestClient> owner(const std::string& source) {
      auto [host, socket] = connect(source);
      admit(host);
      auto channel = LANConnection::make(std::move(socket));
      loop.await(channel->start());
      auto hostKey = onMain([this] { return service->hostSigner()->publicKey(); });
      auto c = TestClient::make(loop, channel, ownerKey, PinnedHost{hostKey, AuthorizationTier::full},
                                clientCapabilities);
      clients.push_back(c);
      c->connect();
      return c;
  }

  // Reads what each stranger still open was told, and notes when its connection ended.
  void noteEnds() {
      std::vector<pollfd> fds;
      for (auto& s : strangers) {
          if (!s.endedAt) fds.push_back({s.socket.native_handle(), POLLIN, 0});
      }
      if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
      for (auto& s : strangers) {
          if (s.endedAt) continue;
          char buffer[4096];
          for (;;) {
              auto n = recv(s.socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
              if (n > 0) {
                  s.heard.append(buffer, static_cast<std::size_t>(n));
                  continue;
              }
              if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                  s.endedAt = sleeper.now();
                  boost::system::error_code ignored;
                  s.socket.close(ignored);
              }
              break;
          }
      }
  }
  std::size_t strangersOpen() const {
      return static_cast<std::size_t>(
          std::count_if(strangers.begin(), strangers.end(), [](const Stranger& s) { return !s.endedAt; }));
  }

  // How long a stranger may hold a connection: its hello deadline, the bye's linger and the
  // steps of the test's clock; far below the 30 s to get connected.
  static constexpr std::chrono::nanoseconds strangerBound = HostService::helloDeadline + 2s;

  // The owner leaves and the strangers' time runs out: every one has ended by then.
  void endRow(const std::shared_ptr<TestClient>& c) {
      c->sendSignaling(SignalingMessage::bye("disconnect"));
      auto step = 100ms;
      EXPECT_TRUE(waitUntil([&] {
          sleeper.advance(step);
          noteEnds();
          return sessionCount() == 0 && strangersOpen() == 0 &&
                 onMain([&] { return service->waitingConnections() == 0 && service->refusals() == 0; });
      })) << strangersOpen()
          << " strangers still open, " << sessionCount() << " sessions";
      c->closePeer();
  }

  std::shared_ptr<SoftwareDeviceSigner> ownerKey;
  NetworkNamespace* network = nullptr;
  std::optional<tcp::acceptor> acceptor;
  std::vector<Stranger> strangers;
};

// Every pattern of strangers, against an owner on IPv4, in the strangers' /64 and in another:
// the owner's first try streams, and every stranger is told "busy" or "timeout" (or, dropped
// from a full waiting room, closed) within the short deadlines, far below the 30 s to connect.
TEST_F(LocalNetworkAdmissionTest, ThePairedOwnerStreamsAtItsFirstTryWhateverStrangersHold) {
    struct Pattern {
        const char* name;
        std::vector<std::string> sources;
        Says says;
    };
    const std::vector<std::string> sixOfTheNet{"fd00:7e57::a", "fd00:7e57::b", "fd00:7e57::c",
                                               "fd00:7e57::d", "fd00:7e57::e", "fd00:7e57::f"};
    const std::vector<Pattern> patterns{
        {"two silent connections from one IPv6 address", {"fd00:7e57::a", "fd00:7e57::a"}, Says::nothing},
        {"one silent IPv6 connection and one from each of two IPv4 addresses",
         {"fd00:7e57::a", "127.0.0.2", "127.0.0.3"},
         Says::nothing},
        {"two IPv4 addresses, two silent connections each",
         {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"},
         Says::nothing},
        {"six addresses of the /64, silent", sixOfTheNet, Says::nothing},
        {"six addresses of the /64, half a frame each", sixOfTheNet, Says::halfAFrame},
        {"six addresses of the /64, an unpaired hello each", sixOfTheNet, Says::unpairedHello},
        {"six addresses of the /64, the owner's own hello each", sixOfTheNet, Says::ownersHello},
    };
    std::vector<std::string> addresses{listenV6, ownerSameNet, ownerOtherNet};
    addresses.insert(addresses.end(), sixOfTheNet.begin(), sixOfTheNet.end());
    NetworkNamespace namespaced(addresses);
    // As the DNS-SD tests: without the right to make a namespace there is no /64 here.
    if (auto why = namespaced.why()) GTEST_SKIP() << "no network namespace of the test's own: " << *why;
    startService();
    listen(&namespaced);
    {
        for (const auto& pattern : patterns) {
            for (const auto* ownerSource : {ownerV4, ownerSameNet, ownerOtherNet}) {
                SCOPED_TRACE(std::string(pattern.name) + ", the owner from " + ownerSource);
                strangers.clear();
                // A fresh pairing allowance for each row: unpaired hellos take tokens.
                throttleNanos += std::chrono::nanoseconds(1h).count();
                for (const auto& source : pattern.sources) stranger(source, pattern.says);
                auto held = sessionCount();
                auto waiting = onMain([&] { return service->waitingConnections(); });

                auto c = owner(ownerSource);
                bool streams = c->waitFor([](const auto& r) { return r.framesDecoded > 0 || r.byeReason(); });
                EXPECT_TRUE(streams && c->record.snapshot().framesDecoded > 0)
                    << "the owner's first try: " << c->record.snapshot().byeReason().value_or("no bye");
                std::cout << "[ owner ] " << pattern.name << ", owner from " << ownerSource
                          << ": strangers held " << held << " sessions and " << waiting
                          << " waiting; the owner's tries: 1, streams: " << (streams ? "yes" : "no") << "\n";

                // Once its signed offer proved the pairing, the owner's place is its own: its
                // hello repeated by strangers takes only the places of others.
                auto before = onMain([&] { return service->waitingConnections(); });
                for (const auto* source : {"fd00:7e57::a", "127.0.0.2"}) stranger(source, Says::ownersHello);
                EXPECT_TRUE(waitUntil(
                    [&] { return onMain([&] { return service->waitingConnections() == before; }); }));
                auto frames = c->record.snapshot().framesDecoded;
                EXPECT_TRUE(c->waitFor([frames](const auto& r) { return r.framesDecoded > frames; }));
                EXPECT_FALSE(c->record.snapshot().byeReason().has_value());

                auto start = sleeper.now();
                endRow(c);
                for (const auto& s : strangers) {
                    ASSERT_TRUE(s.endedAt.has_value()) << s.source;
                    EXPECT_LE(*s.endedAt - start, strangerBound) << s.source;
                    bool told = s.heard.find("busy") != std::string::npos ||
                                s.heard.find("timeout") != std::string::npos;
                    EXPECT_TRUE(told || s.heard.empty()) << s.source << " heard: " << s.heard;
                }
            }
        }
    }
    acceptor.reset();
}

// Hundreds of connections a second from one /64 for three seconds, each saying nothing, half a
// frame or an unpaired hello, while the owner connects from another /64, from the same /64 and
// over IPv4: it streams at its first try, the host never holds more than its bounds (sessions,
// waiting room, refusals, descriptors, memory), and every stranger ends within its deadline.
TEST_F(LocalNetworkAdmissionTest, AFloodFromOneNetworkNeverKeepsTheOwnerOut) {
    constexpr int perSecond = 300;
    constexpr auto floodFor = 3s;
    constexpr int spread = 64;
    std::vector<std::string> flood;
    for (int i = 0; i < spread; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "fd00:7e57::1:%x", i + 1);
        flood.push_back(text);
    }
    std::vector<std::string> addresses{listenV6, ownerSameNet, ownerOtherNet};
    addresses.insert(addresses.end(), flood.begin(), flood.end());
    NetworkNamespace namespaced(addresses);
    if (auto why = namespaced.why()) GTEST_SKIP() << "no network namespace of the test's own: " << *why;
    startService();
    listen(&namespaced);
    {
        for (const auto* ownerSource : {ownerOtherNet, ownerSameNet, ownerV4}) {
            SCOPED_TRACE(std::string("the owner from ") + ownerSource);
            strangers.clear();
            throttleNanos += std::chrono::nanoseconds(1h).count();
            const auto baseDescriptors = openDescriptors();
            const auto baseMemory = residentBytes();
            std::size_t peakHostDescriptors = 0, peakSessions = 0, peakWaiting = 0;
            int peakRefusals = 0;
            std::size_t peakMemory = baseMemory;
            std::shared_ptr<TestClient> c;
            const int total = perSecond * static_cast<int>(floodFor.count());
            const auto interval = std::chrono::nanoseconds(1s) / perSecond;
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < total; ++i) {
                stranger(flood[static_cast<std::size_t>(i) % flood.size()], static_cast<Says>(i % 3));
                if (i == total / 3) c = owner(ownerSource);
                // The host's clock moves with the flood.
                sleeper.advance(interval);
                noteEnds();
                if (i % 10 == 0) {
                    auto [sessions, waiting, refusals] = onMain([&] {
                        return std::make_tuple(service->sessions().size(), service->waitingConnections(),
                                               service->refusals());
                    });
                    peakSessions = std::max(peakSessions, sessions);
                    peakWaiting = std::max(peakWaiting, waiting);
                    peakRefusals = std::max(peakRefusals, refusals);
                    // Descriptors of the host's side: the test's own stranger sockets left out.
                    auto descriptors = openDescriptors() - strangersOpen();
                    peakHostDescriptors =
                        std::max(peakHostDescriptors,
                                 descriptors > baseDescriptors ? descriptors - baseDescriptors : 0);
                    peakMemory = std::max(peakMemory, residentBytes());
                }
                next += interval;
                std::this_thread::sleep_until(next);
            }
            ASSERT_TRUE(c);
            bool streams = c->waitFor([](const auto& r) { return r.framesDecoded > 0 || r.byeReason(); });
            EXPECT_TRUE(streams && c->record.snapshot().framesDecoded > 0)
                << "the owner's first try: " << c->record.snapshot().byeReason().value_or("no bye");
            endRow(c);
            std::size_t late = 0;
            std::chrono::nanoseconds longest{};
            for (const auto& s : strangers) {
                ASSERT_TRUE(s.endedAt.has_value());
                auto lasted = *s.endedAt - s.connectedAt;
                longest = std::max(longest, lasted);
                if (lasted > strangerBound) ++late;
            }
            EXPECT_EQ(late, 0u) << "strangers that outlived their deadline";
            EXPECT_LE(peakSessions, 2u * HostService::maxSessions);
            EXPECT_LE(peakWaiting, HostService::waitingRoomCapacity);
            EXPECT_LE(peakRefusals, HostService::maxRefusals);
            // Generous: only a leak or a pile-up of connections breaks these.
            EXPECT_LT(peakHostDescriptors, 400u);
            EXPECT_LT(peakMemory - baseMemory, std::size_t(512) << 20);
            std::cout << "[ flood ] " << total << " connections in " << floodFor.count()
                      << " s from one /64, owner from " << ownerSource << ": owner's tries 1, streams "
                      << (streams ? "yes" : "no") << "; peak sessions " << peakSessions << ", waiting "
                      << peakWaiting << ", refusals " << peakRefusals << ", host descriptors +"
                      << peakHostDescriptors << ", resident memory +" << (peakMemory - baseMemory) / (1 << 20)
                      << " MiB (test process), longest stranger "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
        }
    }
    acceptor.reset();
}

// The slot kept for the owner takes no one else: a device that is not paired is told "busy"
// at its hello, without a pairing code or a throttle token.
TEST_F(LocalNetworkAdmissionTest, AnUnpairedDeviceInTheKeptSlotIsBusy) {
    startService();
    listen();
    for (const auto* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) stranger(source, Says::nothing);
    auto [host, socket] = connect("127.0.0.4");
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

// Runs a shell command in the calling thread's network namespace; its output and status.
std::pair<int, std::string> shellInNetwork(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    return {pclose(pipe), output};
}

// This computer's address changes while the host runs (a new lease, another network): the
// watcher behind the menu and the setup window tells of the new list, in a network namespace
// of the test's own with a veth pair whose address the test changes as DHCP would.
TEST(LocalAddressWatcherTest, TellsOfEveryAddressChangeInItsNetwork) {
    // The whole test runs on a thread that entered a network namespace of its own: the watcher,
    // the address reads and the `ip` commands all see that network.
    std::optional<std::string> skipped;
    std::vector<std::string> failures;
    std::thread inNamespace([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace of the test's own (needs root)";
            return;
        }
        auto [made, why] = shellInNetwork("ip link add v0 type veth peer name v1 && ip link set v1 up");
        if (made != 0) {
            skipped = "no veth pair: " + why;
            return;
        }
        boost::asio::io_context io;
        std::vector<std::vector<std::string>> told;
        LocalAddressWatcher watcher(io.get_executor(), [&](const std::vector<std::string>& now) { told.push_back(now); });
        if (!watcher.watching()) {
            failures.push_back("the watcher could not ask the kernel");
            return;
        }
        // Runs the loop until the watcher tells `expected`, for up to 5 s.
        auto expectTold = [&](const std::vector<std::string>& expected, const std::string& step) {
            auto end = std::chrono::steady_clock::now() + 5s;
            while ((told.empty() || told.back() != expected) && std::chrono::steady_clock::now() < end) {
                io.run_for(50ms);
                io.restart();
            }
            if (told.empty() || told.back() != expected) {
                std::string last = told.empty() ? "nothing" : "";
                if (!told.empty()) for (auto& a : told.back()) last += a + " ";
                failures.push_back(step + ": told " + last);
            }
        };
        struct Step {
            const char* name;
            std::string command;
            std::vector<std::string> addresses;
        };
        const std::vector<Step> steps = {
            {"a link comes up with its lease", "ip addr add 192.168.77.20/24 dev v0 && ip link set v0 up",
             {"192.168.77.20"}},
            // Another subnet: removing a subnet's first address removes the others in it too.
            {"the lease moves to another address",
             "ip addr add 192.168.78.31/24 dev v0 && ip addr del 192.168.77.20/24 dev v0", {"192.168.78.31"}},
            {"a second network's address", "ip addr add 10.4.0.2/16 dev v0", {"192.168.78.31", "10.4.0.2"}},
            {"the link goes down", "ip link set v0 down", {}},
        };
        for (const auto& step : steps) {
            auto [status, output] = shellInNetwork(step.command);
            if (status != 0) {
                failures.push_back(std::string(step.name) + ": " + output);
                return;
            }
            expectTold(step.addresses, step.name);
            if (localNetworkAddresses() != step.addresses) failures.push_back(std::string(step.name) + ": read back other addresses");
        }
        // Nothing is told twice for one change.
        auto count = told.size();
        io.run_for(300ms);
        if (told.size() != count) failures.push_back("told again without a change");
        for (std::size_t i = 1; i < told.size(); ++i) {
            if (told[i] == told[i - 1]) failures.push_back("the same list told twice in a row");
        }
    });
    inNamespace.join();
    if (skipped) GTEST_SKIP() << *skipped;
    for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace velto::host::sessiontest
