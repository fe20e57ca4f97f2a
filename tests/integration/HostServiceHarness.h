#pragma once
// A host service over whole sessions: the service admits channels, each session runs with a
// real answering peer and a fake capture, and paired test clients connect through it.

#include <functional>
#include <tuple>

#include "HostSessionHarness.h"
#include "VeltoCore/Identity/InMemoryKeyStore.h"
#include "VeltoCore/Pairing/PairedDevice.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/Settings/HostLANPortStoring.h"

namespace velto::host::sessiontest {

class HostServiceFixture : public HostFixture {
protected:
    void startService(std::function<void(HostService::Dependencies&)> adjust = {}) {
        HostService::Dependencies d;
        d.hostName = "Studio";
        d.serviceName = "Studio";
        d.keyStore = std::make_shared<InMemoryKeyStore>();
        d.pairStore = pairStore;
        d.sleepGuard = sleepGuard;
        d.eventPoster = eventPoster;
        d.pairingPresenter = presenter;
        d.pairingThrottle = throttle;
        d.controllingSlot = controllingSlot;
        d.lanPortStore = std::make_shared<InMemoryLANPortStore>();
        d.clipboardBackend = clipboard;
        // Canvas clients get a canvas of one display.
        d.captureFactory = []() -> std::shared_ptr<ScreenCaptureSession> {
            return std::make_shared<FakeScreenCapture>([](std::shared_ptr<FakeScreenCapture>) {});
        };
        d.mainExecutor = mainThread.executor();
        d.sessionExecutor = loop.executor();
        d.sleeper = &sleeper;
        if (adjust) adjust(d);
        service = HostService::make(std::move(d));
    }

    void TearDown() override {
        for (auto& client : clients) client->closePeer();
        if (!service) {
            HostFixture::TearDown();
            return;
        }
        // The service's stop ends every session; the test goes on only once each has torn down,
        // and the executors stop (in the base) before the service and the clock go.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(mainThread.executor(), service->stop(), [stopped](std::exception_ptr, bool) { *stopped = true; });
        EXPECT_TRUE(waitUntil([&] {
            sleeper.advance(1s);
            return stopped->load() && sessionCount() == 0;
        }));
        HostFixture::TearDown();
        service.reset();
    }

    void admit(std::shared_ptr<SignalingChannel> channel) {
        onMain([this, &channel] {
            service->admit(std::move(channel));
            return true;
        });
    }
    std::size_t sessionCount() {
        return onMain([this] { return service->sessions().size(); });
    }

    // A device paired earlier at `tier`, admitted by the service over `hostChannel` (a new
    // in-memory pair when none) and connected until the host told it its tier.
    std::shared_ptr<TestClient> connectPaired(AuthorizationTier tier, SessionCapabilities capabilities = clientCapabilities,
                                              std::shared_ptr<SignalingChannel> hostChannel = nullptr,
                                              std::shared_ptr<SignalingChannel> clientChannel = nullptr) {
        auto key = std::make_shared<SoftwareDeviceSigner>();
        pairStore->upsert(PairedDevice{DeviceID(key->publicKey()), "Ana's tablet", key->publicKey(), tier, PairingDate{}});
        auto hostKey = onMain([this] { return service->hostSigner()->publicKey(); });
        if (!hostChannel) std::tie(hostChannel, clientChannel) = InMemorySignalingChannel::makePair();
        admit(hostChannel);
        auto c = TestClient::make(loop, clientChannel, key, PinnedHost{hostKey, tier}, capabilities);
        clients.push_back(c);
        c->connect();
        EXPECT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::Tier>().empty(); }));
        return c;
    }

    std::shared_ptr<HostService> service;
};

}  // namespace velto::host::sessiontest
