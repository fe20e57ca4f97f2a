// How soon a paired client gets its first desktop layout and its first decoded frame from the
// real host program: from its signed offer for a session admitted at once, for one admitted
// through the waiting room (every place held by strangers) and for one under a replay of the
// owner's hello and signed offer, and from the pairing result for the first session after a
// pairing in the real window; on an X server of its own and on the headless GNOME desktop, with
// and without busy loops beside it. It reports; it never fails.
//
//   FirstFramesBench [label=program ...]
// Each argument is a host program to time (default: this build's); VELTO_BENCH_ROUNDS (5) the
// tries of each row, VELTO_BENCH_LOADS ("0 6") the numbers of busy loops, VELTO_BENCH_DESKTOPS
// ("x11 gnome") where, VELTO_BENCH_PATHS ("direct room pairing attack") which ways in, and
// VELTO_BENCH_OFFERS (1) and VELTO_BENCH_HELLOS (16) the replaying connections of the attack.
// scripts/bench-first-frames starts the services it needs.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <iostream>
#include <sstream>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"
#include "integration/HostProcess.h"
#include "support/LoopbackConnections.h"

namespace velto::host::sessiontest {
namespace {

using Clock = std::chrono::steady_clock;

const SessionCapabilities canvasClient{true, true, true, true, 45000, 45000, 1, false, true};

std::vector<std::string> words(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::istringstream in(value && *value ? value : fallback);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// One try: milliseconds from the start mark to the first layout and to the first frame; none
// when it never came.
struct Try {
    std::optional<double> layout;
    std::optional<double> frame;
    std::string note;
    // Frames decoded in the first 2 s after the start mark.
    std::int64_t early = -1;
    // The steps between: start mark to the answer, the answer to the transport up, that to the
    // layout.
    std::optional<double> answer;
    std::optional<double> transport;
    std::optional<double> streaming;
};

Try failed(std::string note) {
    Try t;
    t.note = std::move(note);
    return t;
}

std::optional<double> since(std::optional<Clock::time_point> from, std::optional<Clock::time_point> to) {
    if (!from || !to) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*to - *from).count();
}

std::string summary(const std::vector<Try>& tries, std::optional<double> Try::*field) {
    std::vector<double> values;
    int missing = 0;
    for (const auto& t : tries) {
        if (t.*field) {
            values.push_back(*(t.*field));
        } else {
            ++missing;
        }
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(0);
    if (!values.empty()) {
        std::sort(values.begin(), values.end());
        out << "median " << values[values.size() / 2] << " ms (" << values.front() << "-" << values.back() << ")";
    }
    if (missing) out << (values.empty() ? "" : ", ") << missing << " of " << tries.size() << " never";
    return out.str();
}

// A connection that holds a place: silent, or saying the owner's public hello and no more.
class Stranger {
public:
    Stranger(const std::string& source, std::uint16_t port) : fd_(velto::testing::dialFrom(source, "127.0.0.1", port)) {}
    ~Stranger() {
        if (fd_ >= 0) close(fd_);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    void say(const SignalingMessage& message) {
        auto bytes = FrameCodec::encode(message.encoded());
        if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    int fd_;
};

// A stranger that replays what it once saw of the owner (its hello, perhaps its signed offer)
// from `source`, holds the connection until the host closes it, and connects again at once.
class Replayer {
public:
    Replayer(std::string source, std::uint16_t port, std::vector<Bytes> frames)
        : source_(std::move(source)), port_(port), frames_(std::move(frames)), thread_([this] { replay(); }) {}
    ~Replayer() {
        stop_ = true;
        thread_.join();
    }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

private:
    void replay() {
        while (!stop_) {
            int fd = velto::testing::dialFrom(source_, "127.0.0.1", port_);
            if (fd < 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            for (const auto& frame : frames_) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            while (!stop_) {
                pollfd wait{fd, POLLIN, 0};
                if (poll(&wait, 1, 50) <= 0) continue;
                char buffer[4096];
                if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
            close(fd);
        }
    }

    const std::string source_;
    const std::uint16_t port_;
    const std::vector<Bytes> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU seconds a process has used so far (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Desktop { x11, gnome };
enum class Path { direct, waitingRoom, afterPairing, underAttack };

const char* nameOf(Path path) {
    switch (path) {
        case Path::direct: return "admitted directly";
        case Path::waitingRoom: return "through the waiting room";
        case Path::afterPairing: return "first after pairing";
        case Path::underAttack: return "under attack";
    }
    return "";
}

class Bench : protected HostDesktop {
public:
    Bench(std::string label, std::string program, Desktop desktop, int load)
        : label_(std::move(label)), program_(std::move(program)), desktop_(desktop), load_(load) {}

    // Runs every path; nothing when the desktop cannot be had (said on stderr).
    void run(int rounds) {
        if (auto whyNot = startDesktop("velto-bench-"); !whyNot.empty()) {
            std::cerr << "no desktop: " << whyNot << "\n";
            return;
        }
        if (desktop_ == Desktop::gnome && (!std::getenv("VELTO_GNOME_BUS") || !std::getenv("VELTO_WAYLAND_DISPLAY"))) {
            std::cerr << "no headless GNOME desktop\n";
            return;
        }
        auto signer = std::make_shared<SoftwareDeviceSigner>();
        FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
            .upsert(PairedDevice{DeviceID(signer->publicKey()), "Bench tablet", signer->publicKey(),
                                 AuthorizationTier::full, PairingDate::now()});
        auto log = folder / "host.log";
        auto host = HostProcess::start(environment(), log, {program_});
        if (!host) return;
        std::optional<std::uint16_t> port;
        waitUntil([&] { return (port = savedPort(folder / "config" / "Morrowglint" / "Morrowglint.ini")).has_value() ||
                               !host->running(); }, 60s);
        if (!port) {
            std::cerr << "the host never listened:\n" << fileText(log);
            return;
        }
        auto pin = hostPin(*port, signer);
        std::vector<std::unique_ptr<HostProcess>> loops;
        for (int i = 0; i < load_; ++i) {
            auto busy = HostProcess::start({}, "/dev/null", {"sh", "-c", "while :; do :; done"});
            if (busy) loops.push_back(std::make_unique<HostProcess>(std::move(*busy)));
        }
        // VELTO_BENCH_PATHS: any of direct, room, pairing, attack.
        std::vector<Path> paths;
        for (const auto& name : words("VELTO_BENCH_PATHS", "direct room pairing attack")) {
            if (name == "direct") paths.push_back(Path::direct);
            if (name == "room") paths.push_back(Path::waitingRoom);
            if (name == "pairing") paths.push_back(Path::afterPairing);
            if (name == "attack") paths.push_back(Path::underAttack);
        }
        for (auto path : paths) {
            std::vector<Try> tries;
            auto cpuBefore = cpuSeconds(host->pid());
            auto wallBefore = Clock::now();
            for (int round = 0; round < rounds; ++round) {
                if (path == Path::underAttack && round == 0) startAttack(*port, signer);
                tries.push_back(path == Path::afterPairing ? afterPairing(*port) : admitted(*port, signer, pin, path));
                // The session ends and gives its place and the controlling slot back.
                std::this_thread::sleep_for(2s);
            }
            auto hostCPU = (cpuSeconds(host->pid()) - cpuBefore) /
                           std::chrono::duration<double>(Clock::now() - wallBefore).count();
            replayers_.clear();
            std::ostringstream notes;
            int slow = 0;
            for (const auto& t : tries) {
                if (!t.note.empty()) notes << " [" << t.note << "]";
                if (t.early >= 0 && t.early <= 1) ++slow;
            }
            notes << " | 0-1 frames in the first 2 s: " << slow << " of " << tries.size();
            if (path == Path::underAttack) notes << " (" << attack_ << ")";
            notes << " | host CPU " << std::fixed << std::setprecision(2) << hostCPU << " s/s";
            std::cout << label_ << " | " << (desktop_ == Desktop::x11 ? "X11" : "GNOME") << " | " << nameOf(path)
                      << " | load " << load_ << " busy loops | "
                      << (path == Path::afterPairing ? "pairing result" : "offer") << " -> layout: "
                      << summary(tries, &Try::layout) << " | -> first frame: " << summary(tries, &Try::frame)
                      << notes.str() << std::endl;
            if (path != Path::afterPairing) {
                std::cout << "    steps: offer -> answer " << summary(tries, &Try::answer) << "; answer -> transport up "
                          << summary(tries, &Try::transport) << "; transport up -> layout "
                          << summary(tries, &Try::streaming) << std::endl;
            }
        }
        loops.clear();
        host->stop();
        if (std::getenv("VELTO_BENCH_KEEP_LOG")) std::cerr << fileText(log);
        clients_.clear();
        fs::remove_all(folder);
    }

private:
    std::map<std::string, std::string> environment() {
        std::map<std::string, std::string> e{{"XDG_CONFIG_HOME", (folder / "config").string()},
                                             {"XDG_DATA_HOME", (folder / "data").string()},
                                             {"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()}};
        if (desktop_ == Desktop::x11) {
            e["DISPLAY"] = x->display();
            e["QT_QPA_PLATFORM"] = "xcb";
        } else {
            e["XDG_SESSION_TYPE"] = "wayland";
            e["XDG_CURRENT_DESKTOP"] = "GNOME";
            e["WAYLAND_DISPLAY"] = std::getenv("VELTO_WAYLAND_DISPLAY");
            e["DISPLAY"] = "";
            e["QT_QPA_PLATFORM"] = "";
            e["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("VELTO_GNOME_BUS");
        }
        return e;
    }

    std::shared_ptr<TestClient> connect(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer,
                                        std::optional<PinnedHost> pin) {
        auto connection =
            LANConnection::connect(loop_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        loop_.await(connection->start());
        auto client = TestClient::make(loop_, connection, std::move(signer), std::move(pin), canvasClient);
        clients_.push_back(client);
        client->connect();
        return client;
    }

    void leave(TestClient& client) {
        client.sendSignaling(SignalingMessage::bye("disconnect"));
        client.closeChannel();
        client.closePeer();
    }

    PinnedHost hostPin(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer) {
        auto probe = connect(port, std::move(signer), std::nullopt);
        probe->waitFor([](const TestClient::Record& r) { return !r.signaling.empty(); });
        Bytes hostKey;
        for (const auto& message : probe->record.snapshot().signaling) {
            if (auto ack = message.get<HelloAck>()) hostKey = ack->publicKey;
        }
        probe->closeChannel();
        probe->closePeer();
        std::this_thread::sleep_for(1s);
        return PinnedHost{hostKey, AuthorizationTier::full};
    }

    static bool layoutAndFrame(const TestClient::Record& r) {
        return (r.framesDecoded > 0 && r.firstControlAt<ControlMessage::DesktopLayout>()) || r.byeReason() ||
               r.peerEnded;
    }

    Try outcome(TestClient& client, std::optional<Clock::time_point> from) {
        client.waitFor(layoutAndFrame, 30s);
        auto r = client.record.snapshot();
        Try t;
        t.layout = since(from, r.firstControlAt<ControlMessage::DesktopLayout>());
        t.frame = since(from, r.firstFrameAt);
        auto answered = r.firstSignalingAt(SignalingMessage::Kind::answer);
        t.answer = since(from, answered);
        t.transport = since(answered, r.transportUpAt);
        t.streaming = since(r.transportUpAt, r.firstControlAt<ControlMessage::DesktopLayout>());
        if (auto bye = r.byeReason()) t.note = "bye " + *bye;
        return t;
    }

    // How often the host said a paired device took a stranger's place.
    std::size_t placesTaken() {
        auto text = fileText(folder / "host.log");
        std::size_t count = 0;
        for (auto at = text.find("takes the place of"); at != std::string::npos; at = text.find("takes the place of", at + 1)) {
            ++count;
        }
        return count;
    }

    Try admitted(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer, const PinnedHost& pin,
                 Path path) {
        auto taken = placesTaken();
        std::vector<std::unique_ptr<Stranger>> strangers;
        if (path == Path::waitingRoom) {
            // Every place taken: three silent strangers, and one that replays the owner's public
            // hello in the place kept for a paired device.
            for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
                strangers.push_back(std::make_unique<Stranger>(source, port));
            }
            strangers.push_back(std::make_unique<Stranger>("127.0.0.5", port));
            strangers.back()->say(SignalingMessage::hello(
                Hello(DeviceID(signer->publicKey()), "Bench tablet", signer->publicKey(), veltoProtocolVersion,
                      ShortAuthString::commitment(ShortAuthString::makeNonce()), true, canvasClient)));
            std::this_thread::sleep_for(300ms);
        }
        auto client = connect(port, signer, pin);
        client->waitFor([](const TestClient::Record& r) { return r.offerSentAt.has_value() || r.byeReason(); }, 30s);
        auto offered = client->record.snapshot().offerSentAt;
        std::int64_t early = -1;
        if (offered) {
            std::this_thread::sleep_until(*offered + 2s);
            early = client->record.snapshot().framesDecoded;
        }
        auto t = outcome(*client, offered);
        t.early = early;
        // Every place was held: the owner took one.
        if (path == Path::waitingRoom && placesTaken() == taken) t.note += "admitted without taking a place";
        leave(*client);
        return t;
    }

    // What a stranger who once saw the owner connect replays: its hello and signed offer by
    // VELTO_BENCH_OFFERS connections, its hello alone by VELTO_BENCH_HELLOS, each from an
    // address of its own.
    void startAttack(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer) {
        int offers = std::stoi(words("VELTO_BENCH_OFFERS", "1").front());
        int hellos = std::stoi(words("VELTO_BENCH_HELLOS", "16").front());
        attack_ = std::to_string(offers) + " replaying the signed offer, " + std::to_string(hellos) + " the hello";
        auto hello = FrameCodec::encode(
            SignalingMessage::hello(Hello(DeviceID(signer->publicKey()), "Bench tablet", signer->publicKey(),
                                          veltoProtocolVersion, ShortAuthString::commitment(ShortAuthString::makeNonce()),
                                          true, canvasClient))
                .encoded());
        // The owner's offer of a session long over: made by a peer that is gone.
        auto peer = WebRTCPeer::make(loop_.executor(), WebRTCPeer::Role::offerer, TestClient::hostChannels(),
                                     ICEConfiguration{}, ScreenBitrateCaps::lan);
        auto sdp = loop_.await(peer->createOffer());
        auto offer = FrameCodec::encode(SignalingMessage::offer(SignedSDP(sdp, *signer)).encoded());
        loop_.await(peer->close());
        for (int i = 0; i < offers + hellos; ++i) {
            std::vector<Bytes> frames{hello};
            if (i < offers) frames.push_back(offer);
            replayers_.push_back(std::make_unique<Replayer>("127.0.1." + std::to_string(10 + i), port, frames));
        }
        // The replays have taken what they take.
        std::this_thread::sleep_for(3s);
    }

    Try afterPairing(std::uint16_t port) {
        auto client = connect(port, std::make_shared<SoftwareDeviceSigner>(), std::nullopt);
        if (!client->waitFor([](const TestClient::Record& r) { return r.codeEntry.has_value(); }, 30s)) {
            return failed("no code: " + client->record.snapshot().byeReason().value_or("no bye"));
        }
        client->typeCode(*client->record.snapshot().codeEntry);
        bool paired = false;
        if (desktop_ == Desktop::x11) {
            auto window = sessiontest::run(x->display(), "xdotool search --sync --name 'Pair a Device'");
            if (!window) return failed("no window");
            for (int attempt = 0; attempt < 60 && !paired; ++attempt) {
                sessiontest::run(x->display(), "xdotool windowfocus --sync " + *window);
                sessiontest::run(x->display(), "xdotool key alt+f");
                sessiontest::run(x->display(), "xdotool key alt+a");
                paired = client->waitFor([](const TestClient::Record& r) { return r.pinnedTier.has_value(); }, 500ms);
            }
        } else {
            // The pairing window has the keyboard once it shows: Alt+F and Alt+A through
            // mutter's remote desktop, as a keyboard would press them.
            if (!keyboard_) keyboard_ = std::make_unique<mutter::MutterEventPoster>(
                                DBusBus::at(std::getenv("VELTO_GNOME_BUS"), DBusBus::Kind::session));
            for (int attempt = 0; attempt < 60 && !paired; ++attempt) {
                for (std::uint16_t key : {std::uint16_t{0x03}, std::uint16_t{0x00}}) {
                    keyboard_->post(KeyboardEvent{key, true, KeyModifiers::option});
                    keyboard_->post(KeyboardEvent{key, false, KeyModifiers::option});
                    std::this_thread::sleep_for(100ms);
                }
                paired = client->waitFor([](const TestClient::Record& r) { return r.pinnedTier.has_value(); }, 500ms);
            }
        }
        if (!paired) return failed("not paired: " + client->record.snapshot().byeReason().value_or("no bye"));
        auto t = outcome(*client, client->record.snapshot().firstControlAt<ControlMessage::PairingResult>());
        leave(*client);
        return t;
    }

    std::string label_;
    std::string program_;
    Desktop desktop_;
    int load_;
    EngineLoop loop_;
    std::vector<std::shared_ptr<TestClient>> clients_;
    std::vector<std::unique_ptr<Replayer>> replayers_;
    std::unique_ptr<mutter::MutterEventPoster> keyboard_;
    std::string attack_;
};

}  // namespace
}  // namespace velto::host::sessiontest

int main(int argc, char** argv) {
    using namespace velto::host::sessiontest;
    // The client's own engine lines would bury the table.
    velto::Log::setSink([](const velto::LogRecord&) {});
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            programs.emplace_back(arg, arg);
        } else {
            programs.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        }
    }
    if (programs.empty()) programs.emplace_back("this build", hostProgram());
    int rounds = std::stoi(words("VELTO_BENCH_ROUNDS", "5").front());
    for (const auto& desktop : words("VELTO_BENCH_DESKTOPS", "x11 gnome")) {
        for (const auto& load : words("VELTO_BENCH_LOADS", "0 6")) {
            // Side by side: each program in turn at the same desktop and load.
            for (const auto& [label, program] : programs) {
                Bench(label, program, desktop == "gnome" ? Desktop::gnome : Desktop::x11, std::stoi(load)).run(rounds);
            }
        }
    }
    return 0;
}
