// What a host that runs for months holds between sessions: the real program on a private
// 1920x1080 desktop whose whole screen changes every frame, and a paired client that streams
// and ends one whole session after another (with a bye, or by vanishing), N times. Every 50
// sessions, once the last one has ended, it prints the host's resident size; its last line is
// `rss_mb_after=<MB>`. The goal: 120 MB or less after 300 sessions. It reports, never fails.
//
// Needs what scripts/bench-sessions starts: a session bus with an unlocked Secret Service and a
// sound server. Usage: SessionMemoryBench [--sessions N] (300 by default).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/HostProcess.h"
#include "integration/MovingPicture.h"
#include "support/ProcessMemory.h"
#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Pairing/FilePairStore.h"

// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>

namespace velto::host::sessiontest {
namespace {

double residentMB(pid_t pid) {
    auto kib = velto::testing::processmemory::residentKiB(pid);
    return kib ? double(*kib) / 1024.0 : -1.0;
}

int runSessions(int sessions) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("PULSE_SERVER")) {
        std::cerr << "SessionMemoryBench: needs a session bus with a Secret Service and a sound server; "
                     "run it through scripts/bench-sessions\n";
        return 1;
    }
    std::string whyNot;
    auto x = velto::testing::PrivateXServer::start(&whyNot, "1920x1080x24");
    if (!x) {
        std::cerr << "SessionMemoryBench: " << whyNot << "\n";
        return 1;
    }
    auto systemBus = velto::testing::PrivateDBus::start(&whyNot);
    if (!systemBus) {
        std::cerr << "SessionMemoryBench: " << whyNot << "\n";
        return 1;
    }
    // The login manager says the session is unlocked, so input is not held back.
    velto::testing::Login1Double login(systemBus->address(), velto::testing::Login1Double::Options{});
    const auto folder = fs::temp_directory_path() / ("velto-session-memory-" + UUID::random().uuidString());
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "data");
    const auto log = folder / "host.log";
    const auto settings = folder / "config" / "Morrowglint" / "Morrowglint.ini";

    // A tablet paired with full access before the run.
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(signer->publicKey()), "Bench tablet", signer->publicKey(),
                             AuthorizationTier::full, PairingDate::now()});
    MovingPicture screen(x->display());

    int status = 0;
    {
        EngineLoop loop;
        // Kept until the end, as the whole-program tests keep theirs: each ends on the loop.
        std::vector<std::shared_ptr<TestClient>> clients;
        auto host = HostProcess::start({{"DISPLAY", x->display()},
                                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                                        {"XDG_DATA_HOME", (folder / "data").string()},
                                        {"QT_QPA_PLATFORM", "xcb"},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()}},
                                       log);
        std::optional<std::uint16_t> port;
        if (!host || !waitUntil([&] { return (port = savedPort(settings)).has_value() || !host->running(); }) || !port) {
            std::cerr << "SessionMemoryBench: the host did not listen:\n" << fileText(log);
            fs::remove_all(folder);
            return 1;
        }
        const pid_t pid = host->pid();
        const SessionCapabilities capabilities{true, true, true, true, 45000, 45000, 1, false, true};
        auto connect = [&](std::optional<PinnedHost> pin) {
            auto connection =
                LANConnection::connect(loop.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
            loop.await(connection->start());
            auto client = TestClient::make(loop, connection, signer, std::move(pin), capabilities);
            clients.push_back(client);
            client->connect();
            return client;
        };
        // The host's key, as the paired tablet keeps it, from a first hello.
        PinnedHost pin;
        {
            auto probe = connect(std::nullopt);
            probe->waitFor([](const TestClient::Record& r) {
                for (const auto& m : r.signaling) {
                    if (m.get<HelloAck>()) return true;
                }
                return false;
            });
            for (const auto& message : probe->record.snapshot().signaling) {
                if (auto ack = message.get<HelloAck>()) pin = PinnedHost{ack->publicKey, AuthorizationTier::full};
            }
            probe->closeChannel();
            probe->closePeer();
        }
        // Memory is read once the host has had time to end the last session.
        auto settled = [&] {
            std::this_thread::sleep_for(3s);
            return residentMB(pid);
        };
        std::cout << std::fixed << std::setprecision(1);
        std::cout << "sessions=0 rss_mb=" << settled() << std::endl;
        int failed = 0;
        double last = 0;
        for (int session = 1; session <= sessions; ++session) {
            auto client = connect(pin);
            // A whole session: the picture streams for a while before the client leaves.
            if (!client->waitFor([](const TestClient::Record& r) { return r.framesDecoded >= 30; })) ++failed;
            if (session % 2 == 1) client->sendSignaling(SignalingMessage::bye("disconnect"));
            client->closeChannel();
            client->closePeer();
            if (!host->running()) {
                std::cerr << "SessionMemoryBench: the host ended at session " << session << ":\n" << fileText(log);
                status = 1;
                break;
            }
            if (session % 50 == 0 || session == sessions) {
                last = settled();
                std::cout << "sessions=" << session << " rss_mb=" << last << " sessions_without_frames=" << failed
                          << std::endl;
            } else {
                // One session at a time: the host ends the last before the next begins.
                std::this_thread::sleep_for(200ms);
            }
        }
        if (status == 0) std::cout << "rss_mb_after=" << last << std::endl;
        host->stop();
        loop.stop();
    }
    fs::remove_all(folder);
    return status;
}

}  // namespace
}  // namespace velto::host::sessiontest

int main(int argc, char** argv) {
    int sessions = 300;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--sessions" && i + 1 < argc) {
            sessions = std::max(1, std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: SessionMemoryBench [--sessions N]\n";
            return 2;
        }
    }
    return velto::host::sessiontest::runSessions(sessions);
}
