// A whole host session over the cloud road: the host's signalling link and the client's link
// both reach the loopback cloud service, which relays the session between them; the session
// engine drives its cloud channel exactly as it drives a local connection.
#include "HostSessionHarness.h"

#include "VeltoCore/Cloud/BeastWebSocketConnector.h"
#include "VeltoCore/Cloud/CloudSignalingClient.h"
#include "doubles/TestCloudService.h"
#include "support/ManualSignalingLink.h"

namespace velto::host::sessiontest {
namespace {

using velto::testing::TestCloudService;

class HostSessionOverCloudTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        service.addToken("host-token", hostID.rawValue());
        service.addToken("client-token", clientID.rawValue());
        hostLink = link(hostID, "host-token");
        clientLink = link(clientID, "client-token");
    }

    void TearDown() override {
        for (auto& each : {hostLink, clientLink}) {
            if (each) loop.await(each->stop());
        }
        HostFixture::TearDown();
    }

    // A signalling link of one device, started and connected. Its heartbeat never comes: the
    // link's time does not move.
    std::shared_ptr<CloudSignalingClient> link(const DeviceID& device, std::string token) {
        auto client = CloudSignalingClient::make(
            loop.executor(),
            velto::testing::manualSignalingLink(
                service.baseURL() + "/", device, [token]() -> asio::awaitable<std::optional<std::string>> { co_return token; },
                std::make_shared<BeastWebSocketConnector>(loop.executor(), service.options()), linkClock, linkSleeper));
        client->start();
        for (;;) {
            auto state = loop.await(client->states().next(asio::use_awaitable));
            if (!state || *state == CloudLinkState::connected()) break;
        }
        service.command({{"op", "waitDevice"}, {"device", device.rawValue()}});
        return client;
    }

    TestCloudService service;
    ManualBootClock linkClock;
    ManualTaskSleeper linkSleeper;
    std::shared_ptr<SoftwareDeviceSigner> clientKey = std::make_shared<SoftwareDeviceSigner>();
    DeviceID hostID{hostSigner->publicKey()};
    DeviceID clientID{clientKey->publicKey()};
    std::shared_ptr<CloudSignalingClient> hostLink;
    std::shared_ptr<CloudSignalingClient> clientLink;
};

TEST_F(HostSessionOverCloudTest, AClientPairsStreamsAndLeavesThroughTheCloudService) {
    // The client opens a session to the host; the server announces it to the host's link.
    auto clientChannel = loop.await(clientLink->openSession(hostID));
    auto incoming = loop.await(hostLink->incomingSessions().next(asio::use_awaitable));
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->session, clientChannel->session());
    EXPECT_EQ(incoming->from, clientID);

    auto session = open([&](HostSessionCoordinator::Configuration& c) {
        c.channel = incoming->channel;
        c.expectedPeerID = incoming->from;
        c.isCloudQualityRoute = true;
    });
    auto c = TestClient::make(loop, clientChannel, clientKey, std::nullopt, clientCapabilities);
    clients.push_back(c);
    c->connect();
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.codeEntry.has_value(); }));
    c->typeCode(*c->record.snapshot().codeEntry);
    approve(session, AuthorizationTier::full);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.pinnedTier == AuthorizationTier::full; }));
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.framesDecoded >= 3; }));
    EXPECT_EQ(controllingSlot->holder(), session.coordinator->sessionID());
    ASSERT_TRUE(pairStore->device(clientID));
    // Streaming marks the cloud session established, so losing signalling would now detach it.
    // The mark is the streaming start's last step and may come after the first frames.
    EXPECT_TRUE(waitUntil([&] { return loop.await(incoming->channel->isEstablished()); }));

    // The client says goodbye: the host ends the session, closes its channel and the server
    // passes the close on to the client's link; both links forget the session.
    c->sendSignaling(SignalingMessage::bye("disconnect"));
    ASSERT_TRUE(session.waitForEnd());
    ASSERT_TRUE(c->waitFor([](const auto& r) { return r.signalingEnded; }));
    EXPECT_EQ(c->record.snapshot().byeReason(), std::nullopt);
    EXPECT_FALSE(loop.await(incoming->channel->isOpen()));
    EXPECT_FALSE(incoming->channel->authorizationWasRevoked());
    EXPECT_TRUE(waitUntil([&] { return loop.await(hostLink->sessionCount()) == 0 && loop.await(clientLink->sessionCount()) == 0; }));
    EXPECT_NE(controllingSlot->holder(), session.coordinator->sessionID());
    EXPECT_TRUE(sleepGuard->waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
    EXPECT_EQ(sleepGuard->activeSessions(), 0);
    // Both links stayed up throughout.
    EXPECT_EQ(loop.await(hostLink->currentState()), CloudLinkState::connected());
    EXPECT_EQ(loop.await(clientLink->currentState()), CloudLinkState::connected());
}

}  // namespace
}  // namespace velto::host::sessiontest
