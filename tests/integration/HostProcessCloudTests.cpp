// The whole cloud road with the real program: the host built with the cloud service at a
// public-looking name runs in a mount namespace of its own, whose hosts file sends that name to
// the loopback test cloud service, and trusts only the service's private CA. Signed in by its
// stored session in the test keyring, it is reached through the service by a client of the
// same account; the account server's answers and the host user's Sign Out end what they must.
#include "HostProcess.h"
#include "HostSessionHarness.h"

#include <unistd.h>

#include <random>

#include "doubles/TestCloudService.h"
#include "support/ManualSignalingLink.h"
#include "support/ProcessMemory.h"
#include "VeltoCore/Cloud/BeastWebSocketConnector.h"
#include "VeltoCore/Cloud/CloudSignalingClient.h"
#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/Updates/UpdateTestSupport.h"

namespace velto::host::sessiontest {
namespace {

using velto::testing::TestCloudService;

// The program's keyring items, as it names them.
constexpr const char* keyringService = "dev.velto.host";

// The name the program's build settings give the cloud service.
const std::string cloudHostName = VELTO_CLOUD_SERVICE_NAME;

std::string cloudHostProgram() { return programUnderTest("VELTO_CLOUD_HOST_PROGRAM", VELTO_CLOUD_HOST_EXECUTABLE); }

class HostProcessOverCloudTest : public ::testing::Test, protected HostDesktop {
protected:
    void SetUp() override {
        // The private mount namespace and the service on the HTTPS port need root, as CI has.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own (CI runs as root)";
        if (!onPath("unshare") || !onPath("mount")) GTEST_SKIP() << "unshare and mount (util-linux) are missing";
        if (auto whyNot = startDesktop("velto-cloud-host-"); !whyNot.empty()) GTEST_SKIP() << whyNot;
        fs::create_directories(folder / "no-certificates");

        // The service on 443 of a loopback address of its own, so that runs side by side never meet.
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> octet(1, 254);
        std::string lastFailure;
        for (int attempt = 0; attempt < 20 && !service; ++attempt) {
            auto address = "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
                           std::to_string(octet(random));
            try {
                service.emplace(cloudHostName, TestCloudService::Listening{address, 443});
            } catch (const std::exception& error) {
                lastFailure = error.what();
            }
        }
        ASSERT_TRUE(service.has_value()) << lastFailure;
        std::ofstream(folder / "hosts") << "127.0.0.1 localhost\n"
                                        << service->address() << " " << cloudHostName << "\n"
                                        // The service's ICE servers: their look-ups stay here too.
                                        << "127.0.0.1 stun.velto.test turn.velto.test\n";
        std::ofstream(folder / "cloud-ca.pem") << service->authority().certificatePEM;

        // The account's two devices: the host under the identity of its key in the keyring, as
        // the program loads it, and the tablet, paired with the host already.
        SecretServiceKeyStore deviceKey(keyringService, "device-key");
        hostID = DeviceID(DeviceIdentity::load(deviceKey, HostService::preferSecureEnclave)->publicKey());
        service->addToken("host-token", hostID.rawValue());
        service->addToken("client-token", clientID.rawValue());
        FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
            .upsert(PairedDevice{clientID, "Test tablet", clientKey->publicKey(), AuthorizationTier::full,
                                 PairingDate::now()});
        sessions.save(StoredSession{"account-test", hostID, "host-token",
                                    std::chrono::system_clock::now() + std::chrono::hours(24 * 30)});
        wroteSession = true;
    }

    void TearDown() override {
        for (auto& client : clients) client->closePeer();
        if (clientLink) loop.await(clientLink->stop());
        if (host) host->stop();
        if (wroteSession) sessions.clear();
        if (folder.empty()) return;
        if (auto report = sanitizerReport(fileText(log()))) ADD_FAILURE() << *report << "\n" << fileText(log());
        fs::remove_all(folder);
    }

    // Starts the program in its own mount namespace with the hosts file bound over the
    // machine's, and waits until it listens on the local network.
    void startHost(const std::string& program = cloudHostProgram(), bool learnHostKey = true) {
        std::map<std::string, std::string> environment{
            {"DISPLAY", x->display()},
            {"XDG_CONFIG_HOME", (folder / "config").string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()},
            {"SSL_CERT_FILE", (folder / "cloud-ca.pem").string()},
            {"SSL_CERT_DIR", (folder / "no-certificates").string()}};
        auto started = HostProcess::start(environment, log(),
                                          {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                           "mount --bind \"$0\" /etc/hosts && exec \"$1\"", (folder / "hosts").string(),
                                           program});
        ASSERT_TRUE(started.has_value());
        host.emplace(std::move(*started));
        auto settings = folder / "config" / "Morrowglint" / "Morrowglint.ini";
        ASSERT_TRUE(waitUntil([&] { return savedPort(settings).has_value() || !host->running(); })) << fileText(log());
        ASSERT_TRUE(host->running()) << "the host ended before it listened:\n" << fileText(log());
        if (!learnHostKey) return;

        // The key the tablet pinned when it paired: the host's, from a first hello on the local
        // network. That client leaves at once.
        auto connection = LANConnection::connect(
            loop.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *savedPort(settings)));
        loop.await(connection->start());
        auto probe = TestClient::make(loop, connection, clientKey, std::nullopt, clientCapabilities);
        clients.push_back(probe);
        probe->connect();
        auto acknowledged = [](const TestClient::Record& r) {
            for (const auto& message : r.signaling) {
                if (auto ack = message.get<HelloAck>()) return std::optional<Bytes>(ack->publicKey);
            }
            return std::optional<Bytes>();
        };
        ASSERT_TRUE(probe->waitFor([&](const TestClient::Record& r) { return acknowledged(r).has_value(); }))
            << fileText(log());
        hostKey = *acknowledged(probe->record.snapshot());
        probe->closeChannel();
        probe->closePeer();
    }

    // Asks the service something that may wait; false when it did not answer in time.
    bool serviceAnswers(const nlohmann::json& request, nlohmann::json* answer = nullptr) {
        try {
            auto got = service->command(request);
            if (answer) *answer = got;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The client device's signalling link, connected.
    void connectClientLink() {
        clientLink = CloudSignalingClient::make(
            loop.executor(),
            velto::testing::manualSignalingLink(
                service->baseURL() + "/", clientID,
                []() -> asio::awaitable<std::optional<std::string>> { co_return "client-token"; },
                std::make_shared<BeastWebSocketConnector>(loop.executor(), service->options()), linkClock, linkSleeper));
        clientLink->start();
        for (;;) {
            auto state = loop.await(clientLink->states().next(asio::use_awaitable));
            ASSERT_TRUE(state.has_value()) << "the client's link ended";
            if (*state == CloudLinkState::connected()) break;
        }
        ASSERT_TRUE(serviceAnswers({{"op", "waitDevice"}, {"device", clientID.rawValue()}}));
    }

    // A session the client opens to the host through the service, and a client device on it
    // that says hello with `signer`'s identity.
    std::pair<std::shared_ptr<CloudSignalingChannel>, std::shared_ptr<TestClient>> openSession(
        std::shared_ptr<const SoftwareDeviceSigner> signer, std::optional<PinnedHost> pin) {
        auto channel = loop.await(clientLink->openSession(hostID));
        auto client = TestClient::make(loop, channel, std::move(signer), std::move(pin), clientCapabilities);
        clients.push_back(client);
        client->connect();
        return {channel, client};
    }

    // The host user presses Sign Out in the setup window, which the host opens at start on a
    // desktop without a tray. The window's focus starts on its scrolling area; the keyboard
    // reaches the account button second, after the privacy switch (the permission buttons take
    // no focus once both permissions are allowed): the window's order.
    void pressSignOut() {
        auto window = run(x->display(), "xdotool search --sync --name 'Morrowglint Host Setup'");
        ASSERT_TRUE(window.has_value()) << fileText(log());
        run(x->display(), "xdotool windowfocus --sync " + *window);
        run(x->display(), "xdotool key Tab Tab space");
    }

    fs::path log() const { return folder / "host.log"; }

    EngineLoop loop;
    std::optional<TestCloudService> service;
    SessionTokenStore sessions{std::make_shared<SecretServiceKeyStore>(keyringService, "cloud-session")};
    bool wroteSession = false;
    Bytes hostKey;
    DeviceID hostID{Bytes{}};
    std::shared_ptr<SoftwareDeviceSigner> clientKey = std::make_shared<SoftwareDeviceSigner>();
    DeviceID clientID{clientKey->publicKey()};
    ManualBootClock linkClock;
    ManualTaskSleeper linkSleeper;
    std::shared_ptr<CloudSignalingClient> clientLink;
    std::optional<HostProcess> host;
    std::vector<std::shared_ptr<TestClient>> clients;
};

// The road in the order a user lives it: the paired tablet reaches the signed-in host through
// the service and streams; a device the account server did not authorize for the session is
// refused at its hello; a 403 at the next revalidation ends the session and the link comes back;
// the tablet streams again; the host user signs out, which revokes the session, tells the
// server and clears the keyring item.
TEST_F(HostProcessOverCloudTest, APairedDeviceReachesTheSignedInHostUntilItsAuthorizationOrAccountEnds) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(serviceAnswers({{"op", "waitDevice"}, {"device", hostID.rawValue()}}))
        << "the host's signalling link never came up:\n" << fileText(log());
    ASSERT_NO_FATAL_FAILURE(connectClientLink());
    PinnedHost pin{hostKey, AuthorizationTier::full};

    // Reached and streaming, without a pairing window: the device is paired already.
    auto [firstChannel, first] = openSession(clientKey, pin);
    ASSERT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
        << progress(first->record.snapshot()) << fileText(log());
    EXPECT_FALSE(first->record.snapshot().codeEntry.has_value());

    // Another device's hello on a session the server authorized for the tablet: refused.
    auto stranger = std::make_shared<SoftwareDeviceSigner>();
    auto [strangerChannel, impostor] = openSession(stranger, pin);
    EXPECT_TRUE(impostor->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }))
        << progress(impostor->record.snapshot()) << fileText(log());
    EXPECT_EQ(impostor->record.snapshot().byeReason(), "identity");
    EXPECT_EQ(impostor->record.snapshot().framesDecoded, 0);
    auto before = first->record.snapshot().framesDecoded;
    EXPECT_TRUE(first->waitFor([before](const TestClient::Record& r) { return r.framesDecoded > before + 2; }))
        << "the tablet's session goes on:\n" << progress(first->record.snapshot());

    // The account server withdraws the authorization: the next revalidation (within a minute
    // of the admission) ends the session with the authorization revoked, and the link returns.
    ASSERT_TRUE(serviceAnswers(
        {{"op", "http"}, {"path", "/v1/authorization"}, {"status", 403}, {"body", R"({"error":"forbidden"})"}}));
    ASSERT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.signalingEnded; }, 120s))
        << progress(first->record.snapshot()) << fileText(log());
    EXPECT_TRUE(firstChannel->authorizationWasRevoked());
    ASSERT_TRUE(serviceAnswers({{"op", "waitLinksEnded"}, {"device", hostID.rawValue()}, {"count", 1}}));
    ASSERT_TRUE(serviceAnswers({{"op", "reset"}}));
    ASSERT_TRUE(serviceAnswers({{"op", "waitDevice"}, {"device", hostID.rawValue()}}))
        << "the link did not come back:\n" << fileText(log());
    EXPECT_TRUE(sessions.load().has_value()) << "a withdrawn session authorization leaves the account signed in";
    first->closePeer();

    // Reached again under the same account session.
    auto [againChannel, again] = openSession(clientKey, pin);
    ASSERT_TRUE(again->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
        << progress(again->record.snapshot()) << fileText(log());

    // Sign Out: the session is revoked, the link goes, the server hears of the token, and the
    // keyring item is gone.
    ASSERT_NO_FATAL_FAILURE(pressSignOut());
    EXPECT_TRUE(again->waitFor([](const TestClient::Record& r) { return r.signalingEnded; }))
        << progress(again->record.snapshot()) << fileText(log());
    EXPECT_TRUE(againChannel->authorizationWasRevoked());
    EXPECT_TRUE(serviceAnswers({{"op", "waitDeviceGone"}, {"device", hostID.rawValue()}}));
    bool toldServer = waitUntil([&] {
        nlohmann::json answer;
        if (!serviceAnswers({{"op", "requests"}}, &answer)) return false;
        for (const auto& request : answer["requests"]) {
            if (request["method"] == "POST" && request["target"] == "/v1/signout" &&
                request["authorization"] == "Bearer host-token") {
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(toldServer) << fileText(log());
    EXPECT_TRUE(waitUntil([&] { return !sessions.load().has_value(); })) << "the keyring item is still there";
    EXPECT_TRUE(host->running()) << fileText(log());

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log());
    EXPECT_EQ(describeExit(*status), "exit status 0") << fileText(log());
}

// The account server stops reading while every session the link carries waits in admission
// (one asking for its authorization, the others behind it), and the link is lost: SIGTERM then
// ends the host in its whole ordered end with status 0, the requests still under way included.
TEST_F(HostProcessOverCloudTest, SessionsHeldInAdmissionByAServiceThatStoppedReadingEndWithTheHost) {
    ASSERT_NO_FATAL_FAILURE(startHost(cloudHostProgram(), false));
    ASSERT_TRUE(serviceAnswers({{"op", "waitDevice"}, {"device", hostID.rawValue()}}))
        << "the host's signalling link never came up:\n" << fileText(log());
    ASSERT_TRUE(serviceAnswers({{"op", "stallReads"}, {"stall", true}}));
    for (std::size_t i = 1; i <= CloudSignalingClient::maxSessions; ++i) {
        char session[40];
        std::snprintf(session, sizeof session, "00000000-0000-4000-8000-%012zu", i);
        ASSERT_TRUE(serviceAnswers(
            {{"op", "wsAction"}, {"device", hostID.rawValue()}, {"action", "text"},
             {"text", nlohmann::json({{"type", "open"}, {"session", session}, {"from", clientID.rawValue()}}).dump()}}));
    }
    ASSERT_TRUE(serviceAnswers({{"op", "wsAction"}, {"device", hostID.rawValue()}, {"action", "drop"}}));
    ASSERT_TRUE(waitUntil([&] { return fileText(log()).find("signalling link lost") != std::string::npos; }))
        << fileText(log());

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log());
    EXPECT_EQ(describeExit(*status), "exit status 0") << fileText(log());
    EXPECT_EQ(fileText(log()).find("ending without the static destructors"), std::string::npos) << fileText(log());
}

// Frames over the envelope's limit, up to 16 MiB, each followed by a session the service opens:
// the host drops each frame as it reads it, logs it once, acts on the envelope that follows (it
// asks the account server about the session), keeps its one link, and its resident memory
// does not grow with the frame.
TEST_F(HostProcessOverCloudTest, OversizedSignallingFramesAreDroppedWithoutLosingTheLink) {
    namespace memory = velto::testing::processmemory;
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(serviceAnswers({{"op", "waitDevice"}, {"device", hostID.rawValue()}}))
        << "the host's signalling link never came up:\n" << fileText(log());
    const std::string stranger(32, 'c');
    const bool sanitized = memory::quarantinesFreedMemory(host->pid());
    // The service opens a session from a device of no account, which the host asks the account
    // server about: true once it has.
    int opened = 0;
    auto openedAndAskedAbout = [&] {
        char session[40];
        std::snprintf(session, sizeof session, "00000000-0000-4000-8000-%012d", ++opened);
        if (!serviceAnswers({{"op", "wsAction"}, {"device", hostID.rawValue()}, {"action", "text"},
                             {"text", nlohmann::json({{"type", "open"}, {"session", session}, {"from", stranger}}).dump()}})) {
            return false;
        }
        return waitUntil([&] {
            nlohmann::json answer;
            if (!serviceAnswers({{"op", "requests"}}, &answer)) return false;
            for (const auto& request : answer["requests"]) {
                if (request["target"].get<std::string>().find(std::string("sessionID=") + session) != std::string::npos) return true;
            }
            return false;
        });
    };
    // The first admission's own costs (the account server's connection) are not the frames'.
    ASSERT_TRUE(openedAndAskedAbout()) << fileText(log());
    for (std::size_t size : {std::size_t{65537}, std::size_t{131072}, std::size_t{1} << 20, std::size_t{16} << 20}) {
        SCOPED_TRACE(size);
        auto before = memory::residentKiB(host->pid());
        ASSERT_TRUE(before && memory::resetPeak(host->pid()));
        ASSERT_TRUE(serviceAnswers({{"op", "wsAction"}, {"device", hostID.rawValue()}, {"action", "text"}, {"bytes", size}}));
        EXPECT_TRUE(openedAndAskedAbout()) << "the open after the frame was not acted on:\n" << fileText(log());
        auto peak = memory::peakKiB(host->pid());
        ASSERT_TRUE(peak.has_value());
        auto grown = *peak > *before ? *peak - *before : 0;
        std::printf("the host dropped a frame of %zu bytes: peak resident memory %zu KiB over its %zu KiB before\n", size,
                    grown, *before);
        if (!sanitized) {
            EXPECT_LT(grown, 1024u) << "KiB over the host's resident memory before the frame";
        }
        auto text = fileText(log());
        auto line = "dropped a signalling frame of " + std::to_string(size) + " bytes (over 65536)";
        auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged twice";
        }
    }
    nlohmann::json links;
    ASSERT_TRUE(serviceAnswers({{"op", "links"}, {"device", hostID.rawValue()}}, &links));
    ASSERT_EQ(links["links"].size(), 1u) << fileText(log());
    EXPECT_EQ(links["links"][0]["ended"], false);
    EXPECT_TRUE(host->running()) << fileText(log());
}

// The program built with software updates, its feed on the test service: the host user checks
// from the tray menu and installs; PackageKit (a double on the test's system bus) installs the
// package, and with no session live the host ends in order and starts the installed program
// again in the same process, with the same arguments, listening again.
TEST_F(HostProcessOverCloudTest, AfterAnInstalledUpdateTheHostStartsAgainByItself) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is missing: scripts/install-deps installs it";
    Bytes privateKey(32);
    for (std::size_t i = 0; i < privateKey.size(); ++i) privateKey[i] = static_cast<std::uint8_t>(i + 1);
    velto::testing::UpdateSigningKey key(privateKey);
    ASSERT_EQ(key.publicKeyBase64(), VELTO_TEST_UPDATE_KEY) << "the program's build carries this key";
    velto::testing::PackageKitDouble packageKit(systemBus->address(), velto::testing::PackageKitDouble::Outcome::installs);
    auto package = bytesOf("the next version of the host");
    const std::string packagePath = "/downloads/morrowglint-host_99.0.0_amd64.deb";
    auto feed = velto::testing::feedDocument(key, "99.0.0", package, "https://" + cloudHostName + packagePath);
    ASSERT_TRUE(serviceAnswers({{"op", "http"}, {"path", "/host/feed.json"}, {"body", feed}}));
    ASSERT_TRUE(serviceAnswers(
        {{"op", "http"}, {"path", "/host/feed.json.sig"}, {"body", base64Encode(key.sign(bytesOf(feed)))}}));
    ASSERT_TRUE(serviceAnswers({{"op", "http"}, {"path", packagePath}, {"body", std::string(package.begin(), package.end())}}));

    auto trayLog = folder / "trayer.log";
    auto tray = startTray(x->display(), trayLog);
    ASSERT_TRUE(tray.has_value()) << fileText(trayLog);
    // No client connects: an installation waits for live sessions to end.
    ASSERT_NO_FATAL_FAILURE(startHost(VELTO_UPDATES_HOST_EXECUTABLE, false));
    auto pid = host->pid();
    auto starts = [&] {
        auto text = fileText(log());
        std::size_t count = 0;
        for (auto at = text.find("windows shown through"); at != std::string::npos;
             at = text.find("windows shown through", at + 1))
            ++count;
        return count;
    };
    ASSERT_EQ(starts(), 1u) << fileText(log());

    // "Check for Updates…" is the fourth item the keyboard reaches (after the quality choice, Stay
    // Reachable and Launch at Login); the question's default button installs.
    bool asked = false;
    for (int attempt = 0; attempt < 10 && !asked; ++attempt) {
        run(x->display(), "xdotool mousemove 628 16 click 1");
        std::this_thread::sleep_for(300ms);
        run(x->display(), "xdotool key Down Down Down Down Return");
        asked = run(x->display(), "timeout 3 xdotool search --sync --name 'Software Update'").has_value();
        if (!asked) run(x->display(), "xdotool key Escape");
    }
    ASSERT_TRUE(asked) << fileText(log());
    auto question = run(x->display(), "xdotool search --name 'Software Update'");
    ASSERT_TRUE(question.has_value());
    run(x->display(), "xdotool windowfocus --sync " + *question + " key Return");

    EXPECT_TRUE(waitUntil([&] { return starts() == 2; }, 60s)) << fileText(log());
    EXPECT_EQ(packageKit.installs().size(), 1u);
    EXPECT_NE(fileText(log()).find("starting the installed version"), std::string::npos) << fileText(log());
    EXPECT_TRUE(host->running()) << fileText(log());
    EXPECT_EQ(host->pid(), pid) << "the same process, its program started again";
    EXPECT_EQ(fileText(fs::path("/proc") / std::to_string(pid) / "cmdline"),
              std::string(VELTO_UPDATES_HOST_EXECUTABLE) + std::string(1, '\0'))
        << "the same program with the same arguments";

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log());
    EXPECT_EQ(describeExit(*status), "exit status 0") << fileText(log());
}

}  // namespace
}  // namespace velto::host::sessiontest
