// The service on real loopback TCP: the per-address limit over real local-network connections,
// and the accept loop of a real listener.
#include "HostServiceFixture.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/LAN/RecordingServiceAdvertiser.h"
#include "support/LoopbackConnections.h"

namespace velto::host::servicetest {
namespace {

using tcp = asio::ip::tcp;
using velto::testing::readToEnd;

class HostServiceNetworkTest : public HostServiceTest {
protected:
    // A local-network connection as the listener would hand it out, from `address`
    // (127.0.0.x: every loopback address reaches this machine).
    std::shared_ptr<LANConnection> connectionFrom(const std::string& address) {
        auto [client, server] = velto::testing::connectFrom(acceptor, address, io.get_executor(), loop.executor());
        clients.push_back(std::make_shared<tcp::socket>(std::move(client)));
        return LANConnection::make(std::move(server));
    }

    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::shared_ptr<tcp::socket>> clients;
};

TEST_F(HostServiceNetworkTest, AThirdUnauthenticatedConnectionFromOneAddressIsRefusedWhileAnotherAddressGetsIn) {
    makeService();
    admit(connectionFrom("127.0.0.2"));
    admit(connectionFrom("127.0.0.2"));
    EXPECT_EQ(sessionCount(), 2u);

    // The third waits for its hello; silent, it is told "busy" once its short wait is over.
    admit(connectionFrom("127.0.0.2"));
    auto refused = clients.back();
    EXPECT_EQ(sessionCount(), 2u);
    EXPECT_EQ(onMain([&] { return service->waitingConnections(); }), 1u);
    ASSERT_TRUE(sleeper.waitForSleep(HostService::waitingRoomDeadline));
    sleeper.advance(HostService::waitingRoomDeadline);
    auto said = readToEnd(*refused);
    EXPECT_NE(said.find("\"bye\""), std::string::npos) << said;
    EXPECT_NE(said.find("busy"), std::string::npos) << said;
    EXPECT_EQ(onMain([&] { return service->waitingConnections(); }), 0u);

    admit(connectionFrom("127.0.0.3"));
    EXPECT_EQ(sessionCount(), 3u);
    // A channel without an address is never held back by this rule.
    admit(channel());
    EXPECT_EQ(sessionCount(), 4u);
}

TEST_F(HostServiceNetworkTest, AcceptedConnectionsBecomeSessionsUntilTheListenerEnds) {
    makeService([](HostService::Dependencies& d) { d.startListener = nullptr; });
    awaitOnMain(service->start());
    auto port = onMain([&] { return service->port(); });
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(portStore->preferredPort(), std::optional<std::int64_t>(*port));

    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
    EXPECT_TRUE(waitUntil([&] { return sessionCount() == 1u; }));

    // The listener ends under the service: it says so and stops listening; the session stays.
    auto listener = onMain([&] { return service->listener(); });
    loop.await(listener->stop());
    EXPECT_TRUE(waitUntil([&] { return !onMain([&] { return service->isListening(); }); }));
    EXPECT_TRUE(logged("listener ended; not listening"));
    EXPECT_EQ(onMain([&] { return service->port(); }), std::nullopt);
    EXPECT_EQ(sessionCount(), 1u);
}

// "Advertised" is what the network sees: nothing until the advertiser says the service is
// registered, under the name it got, and nothing again once it is withdrawn or lost.
TEST_F(HostServiceNetworkTest, TheAdvertisedNameIsWhatTheAdvertiserAchieved) {
    auto advertiser = std::make_shared<RecordingServiceAdvertiser>();
    makeService([&](HostService::Dependencies& d) {
        d.startListener = nullptr;
        d.advertiser = advertiser;
    });
    awaitOnMain(service->start());
    auto port = onMain([&] { return service->port(); });
    ASSERT_TRUE(port.has_value());
    EXPECT_TRUE(logged("listening on port " + std::to_string(*port) + ", advertised: false"));
    ASSERT_EQ(advertiser->active().size(), 1u);
    EXPECT_EQ(onMain([&] { return service->advertisedName(); }), std::nullopt);

    auto advertisedName = [&] { return onMain([&] { return service->advertisedName(); }); };
    advertiser->announce(0, "Studio #2");
    EXPECT_TRUE(waitUntil([&] { return advertisedName() == std::optional<std::string>("Studio #2"); }));
    EXPECT_TRUE(logged("advertised: true, as \"Studio #2\""));
    advertiser->announce(0, std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !advertisedName().has_value(); }));
    EXPECT_TRUE(logged("advertised: false; devices must connect by address"));

    advertiser->announce(0, "Studio");
    EXPECT_TRUE(waitUntil([&] { return advertisedName().has_value(); }));
    stopService();
    EXPECT_TRUE(advertiser->active().empty());
}

}  // namespace
}  // namespace velto::host::servicetest
