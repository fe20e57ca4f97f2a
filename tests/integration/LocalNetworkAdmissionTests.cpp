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
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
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

// What a stranger sends once connected: `ownersHello` is a hello made with the owner's public
// key, `overheard` the owner's own hello and signed offer as they went over the network.
enum class Says { nothing, halfAFrame, unpairedHello, ownersHello, overheard };

// The messages in what a connection heard, as far as they are whole frames.
std::vector<SignalingMessage> messagesIn(const std::string& heard) {
    FrameDecoder decoder;
    std::vector<SignalingMessage> messages;
    try {
        for (auto& payload : decoder.append(ByteView(reinterpret_cast<const std::uint8_t*>(heard.data()), heard.size())))
            messages.push_back(SignalingMessage::decode(payload));
    } catch (const std::exception&) {
    }
    return messages;
}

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
      // A replaying stranger that connected again once this connection ended.
      bool replaced = false;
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
          case Says::overheard:
              bytes = overheard;
              break;
      }
      if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
      strangers.push_back({source, std::move(socket), sleeper.now(), std::nullopt, {}, false});
      admit(host);
  }

  // The paired owner's first try from `source`; streaming once it returns.
  std::shared_ptr<TestClient> owner(const std::string& source) {
      auto [host, socket] = connect(source);
      admit(host);
      auto connection = LANConnection::make(std::move(socket));
      loop.await(connection->start());
      auto channel = std::make_shared<OverheardChannel>(connection);
      ownersChannel = channel;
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
  // A row of a table starts without strangers and with a fresh pairing allowance (unpaired
  // hellos take tokens); gives where the host's log stands.
  std::size_t newRow() {
      strangers.clear();
      throttleNanos += std::chrono::nanoseconds(1h).count();
      return logLines.snapshot().size();
  }
  // What the host logged from line `from` on, for a try that failed.
  std::string logSince(std::size_t from) {
      std::string text;
      auto lines = logLines.snapshot();
      for (auto l = from; l < lines.size(); ++l)
          if (lines[l].level != LogLevel::debug || std::getenv("MORROWGLINT_DEBUG")) text += "\n  " + lines[l].category + ": " + lines[l].message;
      return text;
  }
  std::size_t strangersOpen() const {
      return static_cast<std::size_t>(
          std::count_if(strangers.begin(), strangers.end(), [](const Stranger& s) { return !s.endedAt; }));
  }

  // How long a stranger may hold a connection: its hello deadline, the bye's linger and the
  // steps of the test's clock; far below the 30 s to get connected.
  static constexpr std::chrono::nanoseconds strangerBound =
      std::max<std::chrono::nanoseconds>(HostService::helloDeadline, HostService::provingDeadline) + 2s;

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

  // The owner's streaming session from `source`: what a stranger overheard of it (its hello and
  // signed offer, framed as they went out) is kept in `overheard`.
  void overhearOwner(const std::string& source) {
      auto c = owner(source);
      ASSERT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded > 0; }));
      overheard.clear();
      for (const auto& message : ownersChannel->sent.snapshot()) {
          if (!message.get<Hello>() && !message.get<SignalingMessage::Offer>()) continue;
          auto frame = FrameCodec::encode(message.encoded());
          overheard.insert(overheard.end(), frame.begin(), frame.end());
      }
      endRow(c);
      strangers.clear();
      ASSERT_FALSE(overheard.empty());
  }

  std::shared_ptr<SoftwareDeviceSigner> ownerKey;
  std::shared_ptr<OverheardChannel> ownersChannel;
  Bytes overheard;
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
                const auto rowLog = newRow();
                for (const auto& source : pattern.sources) stranger(source, pattern.says);
                auto held = sessionCount();
                auto waiting = onMain([&] { return service->waitingConnections(); });

                auto c = owner(ownerSource);
                bool streams = c->waitFor([](const auto& r) { return r.framesDecoded > 0 || r.byeReason(); });
                EXPECT_TRUE(streams && c->record.snapshot().framesDecoded > 0)
                    << "the owner's first try: " << c->record.snapshot().byeReason().value_or("no bye")
                    << "; the host logged:" << logSince(rowLog);
                std::cout << "[ owner ] " << pattern.name << ", owner from " << ownerSource
                          << ": strangers held " << held << " sessions and " << waiting
                          << " waiting; the owner's tries: 1, streams: " << (streams ? "yes" : "no") << "\n";

                // Once its signed offer proved the pairing, the owner's place is its own: its
                // hello repeated by strangers takes only the places of others.
                auto before = onMain([&] { return service->waitingConnections(); });
                for (const auto* source : {"fd00:7e57::a", "127.0.0.2"}) stranger(source, Says::ownersHello);
                // They never sign: once their time to do so is up they are told "busy".
                EXPECT_TRUE(waitUntil([&] {
                    sleeper.advance(100ms);
                    return onMain([&] { return service->waitingConnections() <= before; });
                }));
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

// Strangers replay the owner's hello (it is public: the bytes the owner sent), alone or with
// the signed offer it sent with it on an earlier connection, each reconnecting as soon as it is
// let go: from one address, from several, from the owner's /24 and from its /64, and more of
// them than the room for paired hellos holds. The owner from IPv4, from the strangers' /64 and
// from another streams at its first try: only a signed offer never used before takes a place,
// a copy of one proves nothing, a full room gives up its oldest replay, and the replays never
// pile up.
TEST_F(LocalNetworkAdmissionTest, ReplayedHellosOfTheOwnerNeverKeepItOut) {
    struct Pattern {
        const char* name;
        // One entry per replaying connection.
        std::vector<std::string> sources;
        Says says = Says::ownersHello;
    };
    auto times = [](int n, std::vector<std::string> each) {
        std::vector<std::string> sources;
        for (const auto& source : each) sources.insert(sources.end(), static_cast<std::size_t>(n), source);
        return sources;
    };
    // `n` addresses: of the owner's /64 from `first` on, or of its /24.
    auto ofTheNet = [](int n, int first) {
        std::vector<std::string> sources;
        for (int i = 0; i < n; ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "fd00:7e57::%x", first + i);
            sources.push_back(text);
        }
        return sources;
    };
    auto ofTheOwnersV4Net = [](int n, int first) {
        std::vector<std::string> sources;
        for (int i = 0; i < n; ++i) sources.push_back("127.0.0." + std::to_string(first + i));
        return sources;
    };
    std::vector<std::string> twenty;
    for (int i = 0; i < 10; ++i) {
        twenty.push_back("127.0.1." + std::to_string(10 + i));
        twenty.push_back("fd00:7e57::" + std::to_string(10 + i));
    }
    const auto sixteenOfTheNet = ofTheNet(16, 0x20);
    const auto eightyOfTheNet = ofTheNet(80, 0x100);
    const std::vector<Pattern> patterns{
        {"one", times(1, {"fd00:7e57::a"})},
        {"six from one address", times(6, {"fd00:7e57::a"})},
        {"eight from one address", times(8, {"127.0.0.2"})},
        {"sixteen from one address", times(16, {"fd00:7e57::a"})},
        {"eight from four addresses (IPv4 and the /64)",
         times(2, {"127.0.0.2", "127.0.0.3", "fd00:7e57::a", "fd00:7e57::b"})},
        {"forty from twenty addresses", times(2, twenty)},
        // The owner's hello and its signed offer, overheard on an earlier connection.
        {"hello and offer: one from one address", times(1, {"127.0.7.7"}), Says::overheard},
        {"hello and offer: four from one address", times(4, {"127.0.7.7"}), Says::overheard},
        {"hello and offer: sixteen from one address", times(16, {"127.0.7.7"}), Says::overheard},
        {"hello and offer: one from the owner's /24", ofTheOwnersV4Net(1, 20), Says::overheard},
        {"hello and offer: four from four addresses of the owner's /24", ofTheOwnersV4Net(4, 20), Says::overheard},
        {"hello and offer: sixteen from sixteen addresses of the owner's /24", ofTheOwnersV4Net(16, 20), Says::overheard},
        {"hello and offer: one from the owner's /64", ofTheNet(1, 0x20), Says::overheard},
        {"hello and offer: four from four addresses of the owner's /64", ofTheNet(4, 0x20), Says::overheard},
        {"hello and offer: sixteen from sixteen addresses of the owner's /64", sixteenOfTheNet, Says::overheard},
        // More than the room for paired hellos holds.
        {"160 from 80 addresses of the owner's /64", times(2, eightyOfTheNet)},
        {"120 from 60 addresses of the owner's /24", times(2, ofTheOwnersV4Net(60, 100))},
    };
    std::vector<std::string> addresses{listenV6, ownerSameNet, ownerOtherNet, "fd00:7e57::a", "fd00:7e57::b"};
    for (const auto& source : twenty) {
        if (source.find(':') != std::string::npos) addresses.push_back(source);
    }
    addresses.insert(addresses.end(), sixteenOfTheNet.begin(), sixteenOfTheNet.end());
    addresses.insert(addresses.end(), eightyOfTheNet.begin(), eightyOfTheNet.end());
    NetworkNamespace namespaced(addresses);
    if (auto why = namespaced.why()) GTEST_SKIP() << "no network namespace of the test's own: " << *why;
    startService();
    listen(&namespaced);
    // What a stranger overheard of the owner's streaming session; its offer was used.
    overhearOwner(ownerV4);
    int misses = 0;
    for (const auto& pattern : patterns) {
        for (const auto* ownerSource : {ownerV4, ownerSameNet, ownerOtherNet}) {
            SCOPED_TRACE(std::string(pattern.name) + ", the owner from " + ownerSource);
            const auto rowLog = newRow();
            for (const auto& source : pattern.sources) stranger(source, pattern.says);
            auto c = owner(ownerSource);
            // The host's clock runs five times faster than the test's while the strangers
            // reconnect at once, up to four every step (a few hundred a second, above the flood's
            // pace: past that the test's own process, which runs the host, the owner's client
            // and every stranger, is what gives way): every deadline of theirs passes many times
            // over.
            std::size_t replays = pattern.sources.size(), peakSessions = 0, peakWaiting = 0;
            auto until = std::chrono::steady_clock::now() + 20s;
            bool streams = false;
            while (std::chrono::steady_clock::now() < until) {
                sleeper.advance(50ms);
                noteEnds();
                std::vector<std::string> again;
                for (auto& s : strangers) {
                    if (again.size() == 4) break;
                    if (s.endedAt && !s.replaced) {
                        again.push_back(s.source);
                        s.replaced = true;
                    }
                }
                for (const auto& source : again) stranger(source, pattern.says);
                replays += again.size();
                auto [sessions, waiting] = onMain(
                    [&] { return std::make_pair(service->sessions().size(), service->waitingConnections()); });
                peakSessions = std::max(peakSessions, sessions);
                peakWaiting = std::max(peakWaiting, waiting);
                auto record = c->record.snapshot();
                if (record.framesDecoded > 0 || record.byeReason()) {
                    streams = record.framesDecoded > 0;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            if (!streams) ++misses;
            EXPECT_TRUE(streams) << "the owner's first try: " << c->record.snapshot().byeReason().value_or("no bye")
                                 << "; the host logged:" << logSince(rowLog);
            EXPECT_LE(peakSessions, 2u * HostService::maxSessions);
            EXPECT_LE(peakWaiting, HostService::waitingRoomCapacity + HostService::provingCapacity +
                                       HostService::provenWaitingCapacity);
            endRow(c);
            // A replay answered got a session, which the owner's offer took the place of; none
            // ever held a place as the owner's.
            std::size_t answered = 0;
            for (const auto& s : strangers) {
                auto heard = messagesIn(s.heard);
                answered += std::count_if(heard.begin(), heard.end(),
                                          [](const auto& m) { return m.template get<SignalingMessage::Answer>() != nullptr; }) > 0;
            }
            std::cout << "[ replay ] " << pattern.name << ", owner from " << ownerSource
                      << ": the owner's first try streams: " << (streams ? "yes" : "no") << "; replays " << replays
                      << ", answered " << answered << ", peak sessions " << peakSessions << ", waiting " << peakWaiting
                      << "\n";
        }
    }
    EXPECT_EQ(misses, 0) << "owner tries that did not stream";
    acceptor.reset();
}

// Signed offers that were never used but whose peer connection never comes up (as one overheard
// while its connection was refused before the host read it) hold every place. The owner's first
// try streams: a proof of its own device that is late gives way to its new offer, and a fresh
// offer that finds every place held waits for the next one, ahead of a stranger who connects
// meanwhile.
TEST_F(LocalNetworkAdmissionTest, AProofWhosePeerNeverComesUpGivesWayToTheDevicesNextOffer) {
    startService();
    listen();
    overhearOwner(ownerV4);
    auto otherKey = std::make_shared<SoftwareDeviceSigner>();
    pairStore->upsert(PairedDevice{DeviceID(otherKey->publicKey()), "Ben's phone", otherKey->publicKey(),
                                   AuthorizationTier::full, PairingDate{}});
    std::string sdp;
    for (const auto& message : messagesIn(std::string(overheard.begin(), overheard.end()))) {
        if (auto offer = message.get<SignalingMessage::Offer>()) sdp = offer->sdp.sdp();
    }
    ASSERT_FALSE(sdp.empty());
    int fresh = 0;
    // A hello of `key`'s device and an offer it signed that the host never saw.
    auto unusedProof = [&](const SoftwareDeviceSigner& key) {
        auto bytes = framed(helloOf(key, true));
        // Another description, as a new connection of the device makes: a line no one reads.
        auto text = sdp + "a=x-unused:" + std::to_string(++fresh) + "\r\n";
        auto offer = FrameCodec::encode(SignalingMessage::offer(SignedSDP(text, key)).encoded());
        bytes.insert(bytes.end(), offer.begin(), offer.end());
        return bytes;
    };
    struct Row {
        const char* name;
        bool ownDevice;
        // How long the proofs held their places when the owner tries.
        std::chrono::seconds heldFor;
    };
    const Row rows[] = {
        {"the owner's own proofs, late", true, HostService::provenUpDeadline + 1s},
        {"the owner's own proofs, not yet late", true, 0s},
        {"another paired device's proofs", false, 0s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rowLog = newRow();
        for (const auto* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            auto [host, socket] = connect(source);
            auto bytes = unusedProof(row.ownDevice ? *ownerKey : *otherKey);
            asio::write(socket, asio::buffer(bytes));
            strangers.push_back({source, std::move(socket), sleeper.now(), std::nullopt, {}, false});
            admit(host);
        }
        // Each proof was answered: every place is held by a session whose place is its own.
        ASSERT_TRUE(waitUntil([&] {
            noteEnds();
            return std::all_of(strangers.begin(), strangers.end(), [](const Stranger& s) {
                auto heard = messagesIn(s.heard);
                return std::any_of(heard.begin(), heard.end(),
                                   [](const auto& m) { return m.template get<SignalingMessage::Answer>() != nullptr; });
            });
        })) << logSince(rowLog);
        ASSERT_EQ(sessionCount(), 4u);
        sleeper.advance(row.heldFor);
        auto c = owner(ownerV4);
        // A stranger comes while the owner may wait for a place: the place is not its.
        stranger("127.0.0.6", Says::nothing);
        bool streams = false;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto record = c->record.snapshot();
            if (record.framesDecoded > 0 || record.byeReason()) {
                streams = record.framesDecoded > 0;
                break;
            }
            sleeper.advance(200ms);
            noteEnds();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(streams) << "the owner's first try: " << c->record.snapshot().byeReason().value_or("no bye")
                             << "; the host logged:" << logSince(rowLog);
        std::cout << "[ proofs ] " << row.name << ": the owner's first try streams: " << (streams ? "yes" : "no")
                  << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(sleeper.now() - strangers.back().connectedAt).count()
                  << " ms of the host's clock\n";
        endRow(c);
        // The stranger never held a place: it was never told its hello was late.
        auto& late = strangers[4];
        EXPECT_EQ(late.heard.find("timeout"), std::string::npos) << late.heard;
    }
    acceptor.reset();
}

// A flood from the owner's own /64 (200 addresses) and from 40 IPv4 addresses, about 150
// connections a second, each saying nothing, half a frame or an unpaired hello, while the owner
// tries again and again from inside that /64, from another and over IPv4: every try streams at
// once; sessions, rooms and refusals stay within their bounds, memory and descriptors come back
// to their baseline, and the journal gets a few lines, not one per refusal. The flood lasts
// VELTO_FLOOD_SECONDS (15 by default; 300 for the five-minute figure, measured by hand).
TEST_F(LocalNetworkAdmissionTest, AFloodFromTheOwnersNetworkNeverKeepsItOut) {
    constexpr int perSecond = 150;
    const auto floodFor = std::chrono::seconds(std::getenv("VELTO_FLOOD_SECONDS")
                                                   ? std::max(1, std::atoi(std::getenv("VELTO_FLOOD_SECONDS")))
                                                   : 15);
    std::vector<std::string> flood;
    for (int i = 0; i < 200; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "fd00:7e57::1:%x", i + 1);
        flood.push_back(text);
    }
    std::vector<std::string> addresses{listenV6, ownerSameNet, ownerOtherNet};
    addresses.insert(addresses.end(), flood.begin(), flood.end());
    for (int i = 0; i < 40; ++i) flood.push_back("127.0.2." + std::to_string(i + 1));
    NetworkNamespace namespaced(addresses);
    if (auto why = namespaced.why()) GTEST_SKIP() << "no network namespace of the test's own: " << *why;
    startService();
    listen(&namespaced);
    // The engine's lines of one streaming session, both ends (the owner's peer runs in this
    // process and logs through the same sink).
    auto engineLines = [&](std::size_t from) {
        auto lines = logLines.snapshot();
        return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), [](const auto& line) {
            return line.level != LogLevel::debug && line.category == "engine";
        }));
    };
    std::size_t enginePerTry = 0;
    // The baseline once the host has made a session: a first owner's try that streams.
    {
        const auto warmLog = logLines.snapshot().size();
        auto warm = owner(ownerV4);
        ASSERT_TRUE(warm->waitFor([](const auto& r) { return r.framesDecoded > 0; }));
        endRow(warm);
        strangers.clear();
        enginePerTry = engineLines(warmLog);
    }
    throttleNanos += std::chrono::nanoseconds(1h).count();
    // From here the test keeps what the journal would get: debug lines are not written, and the
    // engine's are counted only, so that its own record of a long flood is not taken for what
    // the host holds. (The fixture puts its own sink back at the end.)
    auto floodEngineLines = std::make_shared<std::atomic<std::size_t>>(0);
    Log::setSink([this, floodEngineLines](const LogRecord& line) {
        if (line.level == LogLevel::debug) return;
        if (line.category == "engine") {
            ++*floodEngineLines;
            return;
        }
        logLines.update([&](auto& v) { v.push_back(line); });
    });
    const auto baseDescriptors = openDescriptors();
    // Memory held, not what the allocator keeps cached for the next peer: trimmed both times.
    malloc_trim(0);
    const auto baseMemory = residentBytes();
    const auto logBefore = logLines.snapshot().size();
    std::size_t peakSessions = 0, peakWaiting = 0, peakMemory = baseMemory, ended = 0, late = 0, peakDescriptors = 0;
    int peakRefusals = 0, peakClosing = 0;
    std::chrono::nanoseconds longest{};
    const std::vector<const char*> origins{ownerSameNet, ownerV4, ownerOtherNet};
    std::map<std::string, std::pair<int, int>> tries;  // origin: tries, streamed at once
    std::shared_ptr<TestClient> c;
    std::string cOrigin;
    std::size_t cLog = 0;
    auto cStarted = std::chrono::steady_clock::now();
    auto nextTry = cStarted + 1s;
    const int total = perSecond * static_cast<int>(floodFor.count());
    const auto interval = std::chrono::nanoseconds(1s) / perSecond;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        stranger(flood[static_cast<std::size_t>(i * 7) % flood.size()], static_cast<Says>(i % 3));
        // The host's clock moves with the flood.
        sleeper.advance(interval);
        noteEnds();
        // Strangers that ended are counted and let go, so that a long flood keeps no list.
        std::erase_if(strangers, [&](const Stranger& s) {
            if (!s.endedAt) return false;
            auto lasted = *s.endedAt - s.connectedAt;
            longest = std::max(longest, lasted);
            if (lasted > strangerBound) ++late;
            ++ended;
            return true;
        });
        auto now = std::chrono::steady_clock::now();
        if (c) {
            auto record = c->record.snapshot();
            bool streams = record.framesDecoded > 0;
            if (streams || record.byeReason() || now - cStarted > 10s) {
                if (streams) ++tries[cOrigin].second;
                EXPECT_TRUE(streams) << "the owner's try from " << cOrigin << ": "
                                     << record.byeReason().value_or("no bye") << "; the host logged:" << logSince(cLog);
                c->sendSignaling(SignalingMessage::bye("disconnect"));
                c->closePeer();
                c.reset();
                nextTry = now + 1s;
            }
        } else if (now >= nextTry) {
            int n = 0;
            for (auto& [origin, count] : tries) n += count.first;
            cOrigin = origins[static_cast<std::size_t>(n) % origins.size()];
            ++tries[cOrigin].first;
            cLog = logLines.snapshot().size();
            c = owner(cOrigin);
            cStarted = now;
        }
        if (i % 10 == 0) {
            auto [sessions, waiting, refusals, closing] = onMain([&] {
                return std::make_tuple(service->sessions().size(), service->waitingConnections(),
                                       service->refusals(), service->closingAfterBye());
            });
            peakSessions = std::max(peakSessions, sessions);
            peakWaiting = std::max(peakWaiting, waiting);
            peakRefusals = std::max(peakRefusals, refusals);
            peakClosing = std::max(peakClosing, closing);
            peakMemory = std::max(peakMemory, residentBytes());
            // Descriptors of the host's side (and of the owner's client): the test's own stranger
            // sockets left out.
            auto descriptors = openDescriptors() - strangersOpen();
            peakDescriptors = std::max(peakDescriptors, descriptors > baseDescriptors ? descriptors - baseDescriptors : 0);
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
    if (c) {
        bool streams = c->waitFor([](const auto& r) { return r.framesDecoded > 0 || r.byeReason(); }) &&
                       c->record.snapshot().framesDecoded > 0;
        if (streams) ++tries[cOrigin].second;
        EXPECT_TRUE(streams) << "the owner's try from " << cOrigin;
        endRow(c);
    } else {
        endRow(owner(ownerOtherNet));
    }
    std::size_t logBytes = 0, logCount = 0;
    // Lines by kind: what a line says before its first figure or colon.
    std::map<std::string, std::size_t> kinds;
    {
        auto lines = logLines.snapshot();
        for (auto l = logBefore; l < lines.size(); ++l) {
            logBytes += lines[l].message.size() + lines[l].category.size() + lines[l].subsystem.size() + 16;
            ++logCount;
            const auto& message = lines[l].message;
            ++kinds[lines[l].category + ": " + message.substr(0, message.find_first_of(":0123456789"))];
        }
    }
    for (const auto& s : strangers) ended += s.endedAt ? 1 : 0;
    // What the host holds once the flood is over and its sessions ended.
    std::size_t descriptorsAfter = 0;
    EXPECT_TRUE(waitUntil([&] {
        descriptorsAfter = openDescriptors() - strangersOpen();
        return descriptorsAfter <= baseDescriptors;
    })) << descriptorsAfter
        << " descriptors open after the flood, " << baseDescriptors << " before";
    malloc_trim(0);
    const auto memoryAfter = residentBytes();
    const double minutes = std::chrono::duration<double>(floodFor).count() / 60.0;
    EXPECT_EQ(late, 0u) << "strangers that outlived their deadline";
    EXPECT_LE(peakSessions, 2u * HostService::maxSessions);
    EXPECT_LE(peakWaiting, HostService::waitingRoomCapacity + HostService::provingCapacity +
                               HostService::provenWaitingCapacity);
    EXPECT_LE(peakRefusals, HostService::maxRefusals);
    EXPECT_LE(peakClosing, HostService::maxClosingAfterBye);
    // What the rooms, the refusals and the byes on their way may hold at once, one each, and the
    // sessions (twice the places while those that gave way end) with their peers' sockets, and
    // the owner's client: only a pile-up of connections goes past it.
    constexpr std::size_t descriptorBound = HostService::waitingRoomCapacity + HostService::provingCapacity +
                                            HostService::provenWaitingCapacity +
                                            static_cast<std::size_t>(HostService::maxRefusals + HostService::maxClosingAfterBye +
                                                                     2 * HostService::maxSessions * 16 + 32);
    EXPECT_LE(peakDescriptors, descriptorBound) << "descriptors the host held during the flood, beyond its baseline";
    EXPECT_LT(memoryAfter > baseMemory ? memoryAfter - baseMemory : 0, std::size_t(64) << 20);
    std::string byKind;
    for (const auto& [kind, count] : kinds) byKind += "\n  " + std::to_string(count) + " x " + kind;
    EXPECT_LT(static_cast<double>(logBytes) / minutes, 100.0 * 1024) << logCount << " lines:" << byKind;
    int triesInAll = 0;
    for (const auto& [origin, count] : tries) {
        triesInAll += count.first;
        EXPECT_EQ(count.second, count.first) << "tries from " << origin << " that streamed at once";
    }
    EXPECT_GE(triesInAll, 3);
    // The engine's lines, said for the record: most are those of the owner's sessions, whose
    // number (and how much a session ended while streaming says) the test's pace decides.
    const auto floodEngine = floodEngineLines->load();
    std::cout << "[ flood ] " << total << " connections in " << floodFor.count()
              << " s from 200 addresses of the owner's /64 and 40 IPv4 ones; owner's tries that streamed at once:";
    for (const auto& [origin, count] : tries) std::cout << " from " << origin << " " << count.second << " of " << count.first << ";";
    std::cout << " engine lines " << floodEngine << " (" << enginePerTry << " for one owner's session before);";
    std::cout << " peak sessions " << peakSessions << ", waiting " << peakWaiting << ", refusals " << peakRefusals
              << ", closing after their bye " << peakClosing << ", host descriptors +" << peakDescriptors
              << "; resident memory (test process) peak +" << (peakMemory - baseMemory) / (1 << 20) << " MiB, after +"
              << (memoryAfter > baseMemory ? (memoryAfter - baseMemory) / (1 << 20) : 0) << " MiB; descriptors after "
              << descriptorsAfter << " (baseline " << baseDescriptors << "); log beside the engine " << logCount << " lines, "
              << static_cast<std::size_t>(static_cast<double>(logBytes) / minutes / 1024) << " KiB a minute; longest stranger "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms; lines by kind:" << byKind << "\n";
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

// A client refused after its hello reads its bye "busy" and then the end of the connection,
// never a reset, although its candidates are still on their way when the host decides, and one
// more comes after the end: the host reads on until the client has closed its end. (A socket
// closed with the client's data unread, or receiving more, resets the connection, and a client
// may then lose the bye it had not read yet.)
TEST_F(LocalNetworkAdmissionTest, ARefusedClientReadsItsByeWhileItsMessagesAreStillComing) {
    startService();
    listen();
    overhearOwner(ownerV4);
    const Bytes withoutOffer = framed(helloOf(*ownerKey, true));
    const struct Case {
        const char* name;
        Bytes first;
    } cases[] = {
        {"an unpaired device's hello", framed(helloOf(SoftwareDeviceSigner(), false))},
        {"the owner's hello and a signed offer used before", overheard},
        {"the owner's hello and no offer in time", withoutOffer},
    };
    auto candidate = FrameCodec::encode(
        SignalingMessage::ice(ICECandidate{"candidate:1 1 udp 2122260223 127.0.0.30 40000 typ host", 0, "0"}).encoded());
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        const auto rowLog = newRow();
        // Every place taken.
        for (const auto* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) stranger(source, Says::nothing);
        ASSERT_EQ(sessionCount(), 4u);
        auto [host, socket] = connect("127.0.0.30");
        asio::write(socket, asio::buffer(refused.first));
        admit(host);
        const int fd = socket.native_handle();
        std::string heard;
        bool ended = false, reset = false;
        int candidatesSent = 0;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!ended && std::chrono::steady_clock::now() < until) {
            // Its candidates keep coming, as a real client's do while its offer is on its way.
            if (candidatesSent < 20 && ::send(fd, candidate.data(), candidate.size(), MSG_NOSIGNAL) > 0) ++candidatesSent;
            sleeper.advance(100ms);
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 10) <= 0) continue;
            char buffer[4096];
            auto n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                heard.append(buffer, static_cast<std::size_t>(n));
            } else {
                ended = true;
                reset = n < 0;
            }
        }
        ASSERT_TRUE(ended) << "the host never ended the connection; the host logged:" << logSince(rowLog);
        EXPECT_FALSE(reset) << "the connection was reset: " << std::strerror(errno);
        std::optional<std::string> bye;
        for (const auto& message : messagesIn(heard)) {
            if (auto b = message.get<SignalingMessage::Bye>()) bye = b->reason;
        }
        EXPECT_EQ(bye, "busy") << "the host logged:" << logSince(rowLog);
        // One more message was on its way when the host ended: the connection is still not reset.
        EXPECT_GT(::send(fd, candidate.data(), candidate.size(), MSG_NOSIGNAL), 0);
        std::this_thread::sleep_for(100ms);
        char byte;
        auto late = recv(fd, &byte, 1, MSG_DONTWAIT);
        EXPECT_EQ(late, 0) << (late < 0 ? std::strerror(errno) : "data after the end");
        boost::system::error_code ignored;
        socket.close(ignored);
        // The strangers' time runs out before the next case.
        EXPECT_TRUE(waitUntil([&] {
            sleeper.advance(100ms);
            noteEnds();
            return sessionCount() == 0 && strangersOpen() == 0 &&
                   onMain([&] { return service->waitingConnections() == 0 && service->refusals() == 0; });
        }));
    }
    EXPECT_TRUE(waitUntil([&] { return onMain([&] { return service->closingAfterBye() == 0; }); }));
    acceptor.reset();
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
