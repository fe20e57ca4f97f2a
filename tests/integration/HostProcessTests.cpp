// The whole host as a user runs it: `morrowglint-host` on an X server of the test's own, with
// the test's Secret Service and sound server. A client made of the project's offering peer and
// client session machine connects over TCP, the host user picks a tier and allows the pairing
// in the real window (keys pressed with xdotool), frames arrive, and a second connection of
// the paired client streams at once.
#include "HostProcess.h"
#include "HostSessionHarness.h"
#include "VeltoHost/App/HostAppModel.h"
#include "VeltoHost/Service/HostService.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "VeltoCore/LAN/LANConnection.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Protocol/FrameCodec.h"
#include "WaylandDesktop.h"

// Last: Xlib defines short macro names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// Xlib's macros last: they clash with names in Qt and the test framework.
#include "CurtainX11Desktop.h"
#include "MovingPicture.h"
#include "support/LoopbackConnections.h"

extern char** environ;

namespace velto::host::sessiontest {
namespace {

// A client of the desktop canvas that can ask for the privacy curtain.
const SessionCapabilities canvasClientCapabilities{true, true, true, true, 45000, 45000, 1, false, true};

// Rewrites one key of the settings file the host watches, keeping the others.
void setSetting(const fs::path& settings, const std::string& key, const std::string& value) {
    std::ifstream in(settings);
    std::string text, line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            line = key + "=" + value;
            found = true;
        }
        text += line + "\n";
    }
    in.close();
    if (!found) text += key + "=" + value + "\n";
    auto written = settings;
    written += ".new";
    std::ofstream(written) << text;
    fs::rename(written, settings);
}

std::optional<SessionCapabilities> offeredCapabilities(const TestClient::Record& record) {
    for (const auto& message : record.signaling) {
        if (auto ack = message.get<HelloAck>()) return ack->capabilities;
    }
    return std::nullopt;
}

// Lines a host user reading the log takes for a fault: error level, or the engine's own mark.
std::vector<std::string> faultLines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[error]", 0) == 0 || line.rfind("[fault]", 0) == 0 || line.find("ERROR:") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// How many lines of `text` hold `part`.
std::size_t linesWith(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
    return count;
}

// A device that speaks framed signalling by hand over TCP from a loopback address of its own
// (each its own neighbour to the host's limits): it says what it is told to, and keeps what the
// host answers until the host closes the connection.
class FramedClient {
public:
    FramedClient(const std::string& source, std::uint16_t port)
        : fd_(velto::testing::dialFrom(source, "127.0.0.1", port)), connected_(fd_ >= 0) {
        closed = !connected_;  // never connected: nothing to read
    }
    ~FramedClient() {
        if (fd_ >= 0) close(fd_);
    }
    FramedClient(const FramedClient&) = delete;
    FramedClient& operator=(const FramedClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const SignalingMessage& message) {
        auto bytes = FrameCodec::encode(message.encoded());
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `done` holds, the host has closed the connection, or `within` has passed.
    void readUntil(const std::function<bool()>& done, std::chrono::nanoseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        while (!closed && !done() && std::chrono::steady_clock::now() < end) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, 20) <= 0) continue;
            std::uint8_t buffer[4096];
            auto n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            for (auto& payload : decoder_.append(ByteView(buffer, static_cast<std::size_t>(n)))) {
                heard.push_back(SignalingMessage::decode(payload));
            }
        }
    }
    bool heardA(SignalingMessage::Kind kind) const {
        return std::any_of(heard.begin(), heard.end(), [kind](const auto& m) { return m.kind() == kind; });
    }
    std::string account() const {
        std::string text;
        for (const auto& m : heard) {
            text += std::string(text.empty() ? "" : ", ") + toString(m.kind());
            if (auto bye = m.get<SignalingMessage::Bye>()) text += " \"" + bye->reason + "\"";
        }
        return (text.empty() ? std::string("nothing") : text) + (closed ? ", then closed" : ", still open");
    }

    std::vector<SignalingMessage> heard;
    bool closed = false;

private:
    int fd_;
    bool connected_;
    FrameDecoder decoder_;
};

class HostProcessTest : public ::testing::Test, protected HostDesktop {
protected:
    void SetUp() override {
        if (auto whyNot = startDesktop("velto-host-"); !whyNot.empty()) GTEST_SKIP() << whyNot;
    }
    void TearDown() override {
        if (folder.empty()) return;
        // Every program the test started has ended by now: none may have met a sanitizer.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".log") continue;
            auto text = fileText(entry.path());
            if (auto report = sanitizerReport(text)) ADD_FAILURE() << entry.path().filename() << ": " << *report << "\n" << text;
        }
        fs::remove_all(folder);
    }

    // The host ended by itself with status 0 after the whole ordered end: the WebRTC engine too
    // was closed before the process ended.
    static void expectOrderlyExit(int status, const fs::path& log) {
        EXPECT_EQ(describeExit(status), "exit status 0") << fileText(log);
        EXPECT_EQ(fileText(log).find("ending without the static destructors"), std::string::npos) << fileText(log);
    }

    // Starts the host in `environment`: it must end at once, saying `says`, with a failure
    // status, never having listened.
    void expectRefusedStart(const std::map<std::string, std::string>& environment, const std::string& says) {
        auto log = folder / "host.log";
        auto host = HostProcess::start(environment, log);
        ASSERT_TRUE(host.has_value());
        ASSERT_TRUE(waitUntil([&] { return !host->running(); })) << fileText(log);
        EXPECT_NE(fileText(log).find(says), std::string::npos) << fileText(log);
        auto status = host->stop();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(describeExit(*status), "exit status 1") << fileText(log);
        EXPECT_FALSE(fs::exists(folder / "config" / "Morrowglint" / "Morrowglint.ini")) << "it never listened";
    }

    // Connects a client over TCP; the host's session starts with its hello.
    std::shared_ptr<TestClient> connect(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer,
                                        std::optional<PinnedHost> pin) {
        auto connection = LANConnection::connect(loop.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        loop.await(connection->start());
        auto client = TestClient::make(loop, connection, std::move(signer), std::move(pin), canvasClientCapabilities);
        clients.push_back(client);
        client->connect();
        return client;
    }

    // What a device paired with full access before keeps of the host: its key, from a first
    // hello; that client then leaves before anything else.
    PinnedHost hostPin(std::uint16_t port, std::shared_ptr<const SoftwareDeviceSigner> signer, const fs::path& log) {
        auto probe = connect(port, std::move(signer), std::nullopt);
        EXPECT_TRUE(probe->waitFor([](const TestClient::Record& r) { return offeredCapabilities(r).has_value(); }))
            << fileText(log);
        Bytes hostKey;
        for (const auto& message : probe->record.snapshot().signaling) {
            if (auto ack = message.get<HelloAck>()) hostKey = ack->publicKey;
        }
        probe->closeChannel();
        probe->closePeer();
        return PinnedHost{hostKey, AuthorizationTier::full};
    }

    std::map<std::string, std::string> hostEnvironment(const std::string& display) {
        return {{"DISPLAY", display},
                {"XDG_CONFIG_HOME", (folder / "config").string()},
                {"XDG_DATA_HOME", (folder / "data").string()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"DBUS_SYSTEM_BUS_ADDRESS", systemBus->address()}};
    }
    fs::path settingsFile() { return folder / "config" / "Morrowglint" / "Morrowglint.ini"; }

    // A new client that the host user pairs with full access in the real window on `display`;
    // streaming once it returns. None, with the reason in `whyNot`, when that failed.
    std::shared_ptr<TestClient> pairAndStream(const std::string& display, std::uint16_t port, const fs::path& log,
                                              std::string* whyNot,
                                              std::shared_ptr<const SoftwareDeviceSigner> signer =
                                                  std::make_shared<SoftwareDeviceSigner>()) {
        auto client = connect(port, std::move(signer), std::nullopt);
        if (!client->waitFor([](const TestClient::Record& r) { return r.codeEntry.has_value(); })) {
            *whyNot = "no pairing code: " + progress(client->record.snapshot()) + fileText(log);
            return nullptr;
        }
        client->typeCode(*client->record.snapshot().codeEntry);
        auto window = run(display, "xdotool search --sync --name 'Pair a Device'");
        if (!window) {
            *whyNot = "no pairing window: " + fileText(log);
            return nullptr;
        }
        // Allow does nothing until the client's proof has arrived, so the keys are pressed
        // until it did.
        bool paired = false;
        for (int attempt = 0; attempt < 60 && !paired; ++attempt) {
            run(display, "xdotool windowfocus --sync " + *window);
            run(display, "xdotool key alt+f");
            run(display, "xdotool key alt+a");
            paired = client->waitFor([](const TestClient::Record& r) { return r.pinnedTier.has_value(); }, 500ms);
        }
        if (!paired || !client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; })) {
            *whyNot = "not streaming: " + progress(client->record.snapshot()) + fileText(log);
            return nullptr;
        }
        return client;
    }

    // Starts the host on the test's X server and folders, and waits until it listens.
    void startListening(const fs::path& log, const fs::path& settings, std::optional<HostProcess>& host,
                        std::optional<std::uint16_t>& port, std::vector<std::string> command = {hostProgram()}) {
        auto started = HostProcess::start(hostEnvironment(x->display()), log, std::move(command));
        ASSERT_TRUE(started.has_value());
        host.emplace(std::move(*started));
        ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settings)).has_value() || !host->running(); }))
            << fileText(log);
        ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
    }

    // A gnome-keyring daemon on `bus`, its files in a fresh home of the test's folder. With a
    // password it makes the login keyring and unlocks it; without, it makes no keyring at all.
    std::optional<HostProcess> startKeyring(const std::string& bus, const std::optional<std::string>& password) {
        auto home = folder / "keyring";
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        auto passwordFile = home / "password";
        std::ofstream(passwordFile) << password.value_or("");
        return HostProcess::start({{"HOME", home.string()},
                                   {"XDG_RUNTIME_DIR", (home / "run").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus}},
                                  folder / "keyring.log",
                                  {"sh", "-c",
                                   password ? "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\""
                                            : "exec gnome-keyring-daemon --foreground --components=secrets </dev/null",
                                   passwordFile.string()});
    }

    // A streaming client accepts the desktop layout it got and waits until the host's desktop
    // input is ready; then it may ask for the curtain.
    static void acceptLayoutUntilInputReady(TestClient& client, const fs::path& log) {
        ASSERT_TRUE(client.waitFor([](const TestClient::Record& r) {
            return r.framesDecoded > 2 && !r.controlOf<ControlMessage::DesktopLayout>().empty();
        })) << progress(client.record.snapshot()) << fileText(log);
        auto layout = client.record.snapshot().controlOf<ControlMessage::DesktopLayout>().back().layout;
        client.sendControl(ControlMessage::DesktopLayoutAccepted{layout.sessionID});
        ASSERT_TRUE(client.waitFor([](const TestClient::Record& r) {
            return !r.controlOf<ControlMessage::DesktopInputReady>().empty();
        })) << progress(client.record.snapshot()) << fileText(log);
    }

    // The host started by `command` on the list `pairs` that it cannot read for `cause`: said at
    // start, and a new device's pairing refused at its hello before any window asks.
    void expectUnreadableListSaid(const fs::path& pairs, const std::string& cause,
                                  const std::vector<std::string>& command);

    EngineLoop loop;
    std::vector<std::shared_ptr<TestClient>> clients;
};

TEST_F(HostProcessTest, PairsInTheRealWindowThenStreamsAtOnceOnTheNextConnection) {
    auto log = folder / "host.log";
    // The host user allows the curtain in the one settings file the host reads.
    auto settings = folder / "config" / "Morrowglint" / "Morrowglint.ini";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "[General]\nhostPrivacyCurtainEnabled=true\n";
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    ASSERT_NO_FATAL_FAILURE(startListening(log, settings, host, port));

    auto signer = std::make_shared<SoftwareDeviceSigner>();
    auto first = connect(*port, signer, std::nullopt);
    ASSERT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.codeEntry.has_value(); }))
        << progress(first->record.snapshot()) << fileText(log);
    first->typeCode(*first->record.snapshot().codeEntry);
    auto offered = offeredCapabilities(first->record.snapshot());
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->desktopCanvasVersion, 1) << "the host streams the desktop canvas";
    EXPECT_TRUE(offered->privacyCurtain) << "the X11 host offers the curtain while its setting is on";

    // The window is on the host's display; the user picks full access and allows. Allow
    // does nothing until the client's proof has arrived, so the keys are pressed until it did.
    auto window = run(x->display(), "xdotool search --sync --name 'Pair a Device'");
    ASSERT_TRUE(window.has_value()) << fileText(log);
    bool paired = false;
    for (int attempt = 0; attempt < 60 && !paired; ++attempt) {
        run(x->display(), "xdotool windowfocus --sync " + *window);
        run(x->display(), "xdotool key alt+f");
        run(x->display(), "xdotool key alt+a");
        paired = first->waitFor([](const TestClient::Record& r) { return r.pinnedTier.has_value(); }, 500ms);
    }
    ASSERT_TRUE(paired) << fileText(log);
    EXPECT_EQ(first->record.snapshot().pinnedTier, AuthorizationTier::full);
    EXPECT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; })) << fileText(log);

    // The client leaves; its next connection streams without a window.
    auto pin = first->pin();
    first->sendSignaling(SignalingMessage::bye("disconnect"));
    first->closeChannel();
    first->closePeer();
    auto second = connect(*port, signer, pin);
    EXPECT_TRUE(second->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; })) << fileText(log);
    EXPECT_FALSE(second->record.snapshot().codeEntry.has_value());
    const velto::testing::Login1Double::Inhibitor idle{"idle", "Morrowglint", "Morrowglint Host session", "block"};
    bool sawIdleInhibitor = waitUntil([&] {
        auto held = login->inhibitors();
        return std::find(held.begin(), held.end(), idle) != held.end();
    });

    // The client raises the curtain; the host user then switches the setting off in the file,
    // which stops the session at once.
    ASSERT_NO_FATAL_FAILURE(acceptLayoutUntilInputReady(*second, log));
    second->sendControl(ControlMessage::PrivacyCurtainRequest{true});
    ASSERT_TRUE(second->waitFor([](const TestClient::Record& r) {
        return !r.controlOf<ControlMessage::PrivacyCurtainState>().empty();
    })) << progress(second->record.snapshot()) << fileText(log);
    ASSERT_EQ(second->record.snapshot().controlOf<ControlMessage::PrivacyCurtainState>().back().state,
              PrivacyCurtainState::active)
        << fileText(log);
    setSetting(settings, "hostPrivacyCurtainEnabled", "false");
    EXPECT_TRUE(second->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }))
        << progress(second->record.snapshot()) << fileText(log);
    EXPECT_TRUE(host->running()) << fileText(log);

    second->closePeer();
    // While it streamed, the desktop's idle inhibitor was held in the product's own words, as
    // `systemd-inhibit --list` and a logout dialog show it.
    EXPECT_TRUE(sawIdleInhibitor) << fileText(log);

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
    // Pairing, streaming, the curtain and the end: nothing a user would take for a fault.
    EXPECT_EQ(faultLines(fileText(log)), std::vector<std::string>{}) << fileText(log);
}

// A refused curtain says why in the host's log, in words the host user understands, once per
// session and cause however often the device asks: access that only views, a request before the
// device controls the keyboard and pointer, the setting switched off.
TEST_F(HostProcessTest, ARefusedCurtainSaysItsCauseOncePerSessionAndCause) {
    auto full = std::make_shared<SoftwareDeviceSigner>();
    auto viewer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore pairs(folder / "data" / "VeltoHost" / "paired-devices.json");
    pairs.upsert(PairedDevice{DeviceID(full->publicKey()), "Test tablet", full->publicKey(), AuthorizationTier::full,
                              PairingDate::now()});
    pairs.upsert(PairedDevice{DeviceID(viewer->publicKey()), "Test viewer", viewer->publicKey(),
                              AuthorizationTier::viewOnly, PairingDate::now()});
    fs::create_directories(settingsFile().parent_path());
    std::ofstream(settingsFile()) << "[General]\nhostPrivacyCurtainEnabled=true\n";
    auto log = folder / "host.log";
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    ASSERT_NO_FATAL_FAILURE(startListening(log, settingsFile(), host, port));
    auto pin = hostPin(*port, full, log);

    struct Row {
        const char* name;
        std::shared_ptr<SoftwareDeviceSigner> signer;
        AuthorizationTier tier;
        bool acceptLayout;
        bool settingOn;
        std::string cause;
    };
    const std::vector<Row> rows{
        {"view-only access", viewer, AuthorizationTier::viewOnly, false, true, "this device may only view this computer"},
        {"before the device controls the keyboard and pointer", full, AuthorizationTier::full, false, true,
         "asked before this device could control the keyboard and pointer"},
        {"the setting switched off", full, AuthorizationTier::full, true, false,
         "the privacy curtain is switched off in the setup window"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.settingOn) {
            setSetting(settingsFile(), "hostPrivacyCurtainEnabled", "false");
            // Once the host has read the file, a hello is no longer offered the curtain.
            ASSERT_TRUE(waitUntil([&] {
                auto probe = connect(*port, std::make_shared<SoftwareDeviceSigner>(), std::nullopt);
                bool seen = probe->waitFor([](const TestClient::Record& r) { return offeredCapabilities(r).has_value(); });
                bool off = seen && !offeredCapabilities(probe->record.snapshot())->privacyCurtain;
                probe->closeChannel();
                probe->closePeer();
                return off;
            })) << fileText(log);
        }
        auto client = connect(*port, row.signer, PinnedHost{pin.publicKey, row.tier});
        ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) {
            return r.framesDecoded > 0 && !r.controlOf<ControlMessage::DesktopLayout>().empty();
        })) << progress(client->record.snapshot()) << fileText(log);
        if (row.acceptLayout) {
            ASSERT_NO_FATAL_FAILURE(acceptLayoutUntilInputReady(*client, log));
        }
        for (std::size_t asked = 1; asked <= 2; ++asked) {
            client->sendControl(ControlMessage::PrivacyCurtainRequest{true});
            ASSERT_TRUE(client->waitFor([asked](const TestClient::Record& r) {
                return r.controlOf<ControlMessage::PrivacyCurtainState>().size() == asked;
            })) << progress(client->record.snapshot()) << fileText(log);
            EXPECT_EQ(client->record.snapshot().controlOf<ControlMessage::PrivacyCurtainState>().back().state,
                      PrivacyCurtainState::refused);
        }
        EXPECT_EQ(linesWith(fileText(log), "curtain refused: " + row.cause), 1u) << fileText(log);
        EXPECT_FALSE(client->record.snapshot().byeReason().has_value()) << "a refusal keeps the session";
        client->sendSignaling(SignalingMessage::bye("disconnect"));
        client->closeChannel();
        client->closePeer();
    }
    EXPECT_EQ(linesWith(fileText(log), "curtain refused: "), rows.size()) << fileText(log);
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
    EXPECT_EQ(faultLines(fileText(log)), std::vector<std::string>{}) << fileText(log);
}

// A desktop without a sound server is a normal one: each session streams its picture without
// sound, and the log says so once as a notice, not as an error in every session.
TEST_F(HostProcessTest, WithoutASoundServerSessionsStreamAndTheLogSaysItOnce) {
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(signer->publicKey()), "Test tablet", signer->publicKey(), AuthorizationTier::full,
                             PairingDate::now()});
    auto log = folder / "host.log";
    auto environment = hostEnvironment(x->display());
    environment["PULSE_SERVER"] = "unix:" + (folder / "no-sound-server").string();
    auto started = HostProcess::start(environment, log);
    ASSERT_TRUE(started.has_value());
    std::optional<HostProcess> host(std::move(*started));
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
        << fileText(log);
    ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
    auto pin = hostPin(*port, signer, log);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session + 1));
        auto client = connect(*port, signer, pin);
        ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
            << progress(client->record.snapshot()) << fileText(log);
        client->sendSignaling(SignalingMessage::bye("disconnect"));
        client->closeChannel();
        client->closePeer();
    }
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
    auto text = fileText(log);
    EXPECT_EQ(linesWith(text, "[notice] dev.velto.host/capture: default sink changes are not observed"), 1u) << text;
    EXPECT_EQ(faultLines(text), std::vector<std::string>{}) << text;
}

// Whether another program may grab Control+Alt+Period on `name` now.
std::atomic<int> grabRefusals{0};
bool anotherProgramCanGrabStopShortcut(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    grabRefusals = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
        if (error->error_code == BadAccess) ++grabRefusals;
        return 0;
    });
    XGrabKey(display, XKeysymToKeycode(display, XK_period), ControlMask | Mod1Mask, DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return grabRefusals == 0;
}

// Whether some program holds the keyboard on `name` (an open menu does).
bool keyboardHeldByAnotherProgram(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    XCloseDisplay(display);
    return result == AlreadyGrabbed;
}

// Whether a menu of the host's is on screen on `name`: a window of the host's that is mapped and
// placed by the host itself, other than a tooltip. Read from the window tree: unlike trying a
// grab, this takes nothing from a menu that is just taking the keyboard.
bool hostMenuShown(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    // A window may go between the listing and the look at it.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom tooltip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
                !attributes.override_redirect) {
                continue;
            }
            XClassHint hint{};
            if (!XGetClassHint(display, children[i], &hint)) continue;
            bool host = hint.res_name && std::string(hint.res_name) == "morrowglint-host";
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (!host) continue;
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            bool isTooltip = false;
            if (XGetWindowProperty(display, children[i], typeAtom, 0, 16, False, XA_ATOM, &actual, &format, &items,
                                   &after, &data) == Success &&
                data) {
                auto* types = reinterpret_cast<Atom*>(data);
                isTooltip = std::find(types, types + items, tooltip) != types + items;
                XFree(data);
            }
            shown = !isTooltip;
        }
        if (children) XFree(children);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return shown;
}

// Sessions of a paired device start and end in every way a real one does, over and over, while
// the screen moves: a bye, a client that vanishes, a client gone before its peer is up, and at
// last the host's own SIGTERM while one streams. The host (built with AddressSanitizer in CI's
// sanitizer stage) must live through all of it and end cleanly.
TEST_F(HostProcessTest, SessionsStartAndEndEveryWayWhileTheScreenMoves) {
    // Many whole sessions: run by the sanitizer stage, which says how many rounds.
    if (!std::getenv("VELTO_HOST_ROUNDS")) GTEST_SKIP() << "runs in the sanitizer stage (VELTO_HOST_ROUNDS)";
    auto log = folder / "host.log";
    auto settings = folder / "config" / "Morrowglint" / "Morrowglint.ini";
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(signer->publicKey()), "Test tablet", signer->publicKey(), AuthorizationTier::full,
                             PairingDate::now()});
    MovingPicture picture(x->display());
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    ASSERT_NO_FATAL_FAILURE(startListening(log, settings, host, port));

    auto pin = hostPin(*port, signer, log);

    enum class End { bye, vanish, beforePeer };
    const int rounds = std::max(1, std::atoi(std::getenv("VELTO_HOST_ROUNDS")));
    for (int round = 0; round < rounds; ++round) {
        for (End end : {End::bye, End::vanish, End::beforePeer}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", end " + std::to_string(int(end)));
            auto client = connect(*port, signer, pin);
            if (end != End::beforePeer) {
                ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
                    << progress(client->record.snapshot()) << fileText(log);
            }
            if (end == End::bye) client->sendSignaling(SignalingMessage::bye("disconnect"));
            client->closeChannel();
            client->closePeer();
            ASSERT_TRUE(host->running()) << fileText(log);
        }
    }

    // SIGTERM while a session streams: the client hears why, and the host ends by itself.
    auto last = connect(*port, signer, pin);
    ASSERT_TRUE(last->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
        << progress(last->record.snapshot()) << fileText(log);
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
    EXPECT_EQ(fileText(log).find("AddressSanitizer"), std::string::npos) << fileText(log);
    EXPECT_TRUE(last->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }))
        << progress(last->record.snapshot());
}

// The keyring stands still (SIGSTOP) once the host listens, as a busy or hung one does: every
// way a client gets in (a paired device admitted at once, one that takes a stranger's place
// through the waiting room, a new device paired in the real window) still gets its desktop
// layout and first frames while the keyring stays stopped, in the order the client relies on
// (the layout before the readiness). A step that asked the keyring would hold the session for
// the bus's 25 s time-out; each client here is given 15 s, far above the second it needs.
TEST_F(HostProcessTest, NoWayInWaitsOnTheKeyring) {
    if (!onPath("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is missing: scripts/install-deps installs it";
    std::string whyNot;
    auto sessionBus = velto::testing::PrivateDBus::start(&whyNot);
    if (!sessionBus) GTEST_SKIP() << whyNot;
    auto keyring = startKeyring(sessionBus->address(), "velto-test-keyring");
    ASSERT_TRUE(keyring.has_value());
    auto owner = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(owner->publicKey()), "Test tablet", owner->publicKey(), AuthorizationTier::full,
                             PairingDate::now()});
    auto environment = hostEnvironment(x->display());
    environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus->address();
    auto log = folder / "host.log";
    auto started = HostProcess::start(environment, log);
    ASSERT_TRUE(started.has_value());
    std::optional<HostProcess> host(std::move(*started));
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
        << fileText(log) << fileText(folder / "keyring.log");
    ASSERT_TRUE(port.has_value()) << fileText(log);
    auto pin = hostPin(*port, owner, log);

    // Stopped until the end of the test, whatever happens meanwhile.
    struct Stopped {
        pid_t pid;
        explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
        ~Stopped() { kill(pid, SIGCONT); }
    } stopped(keyring->pid());

    // The client's wait: its layout and a frame, or the session's end.
    auto streamsInItsWait = [&](TestClient& client) {
        client.waitFor([](const TestClient::Record& r) {
            return (r.framesDecoded > 0 && !r.controlOf<ControlMessage::DesktopLayout>().empty()) ||
                   r.byeReason() || r.peerEnded;
        }, 15s);
        auto r = client.record.snapshot();
        EXPECT_GT(r.framesDecoded, 0) << progress(r) << fileText(log);
        EXPECT_FALSE(r.byeReason().has_value()) << *r.byeReason();
        // The canvas client learns the layout before the readiness that names its displays.
        std::optional<std::size_t> layoutAt, readinessAt;
        for (std::size_t i = 0; i < r.control.size(); ++i) {
            if (!layoutAt && r.control[i].get<ControlMessage::DesktopLayout>()) layoutAt = i;
            if (!readinessAt && r.control[i].get<ControlMessage::DisplayReadiness>()) readinessAt = i;
        }
        ASSERT_TRUE(layoutAt.has_value()) << progress(r) << fileText(log);
        if (readinessAt) {
            EXPECT_LT(*layoutAt, *readinessAt) << progress(r);
        }
    };
    // The client says goodbye and leaves; its session has ended, and its place is free, a
    // moment after the host says so.
    auto ended = [&] {
        auto text = fileText(log);
        std::size_t count = 0;
        for (auto at = text.find(" ending: "); at != std::string::npos; at = text.find(" ending: ", at + 1)) ++count;
        return count;
    };
    auto leave = [&](TestClient& client) {
        auto before = ended();
        client.sendSignaling(SignalingMessage::bye("disconnect"));
        client.closeChannel();
        client.closePeer();
        EXPECT_TRUE(waitUntil([&] { return ended() > before; })) << fileText(log);
        std::this_thread::sleep_for(1s);
    };

    {
        SCOPED_TRACE("a new device paired in the real window");
        auto client = connect(*port, std::make_shared<SoftwareDeviceSigner>(), std::nullopt);
        ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.codeEntry.has_value(); }))
            << progress(client->record.snapshot()) << fileText(log);
        client->typeCode(*client->record.snapshot().codeEntry);
        auto window = run(x->display(), "xdotool search --sync --name 'Pair a Device'");
        ASSERT_TRUE(window.has_value()) << fileText(log);
        // Allow does nothing until the client's proof has arrived, so the keys are pressed
        // until it did; the wait starts at the pairing result.
        bool paired = false;
        for (int attempt = 0; attempt < 60 && !paired; ++attempt) {
            run(x->display(), "xdotool windowfocus --sync " + *window);
            run(x->display(), "xdotool key alt+f");
            run(x->display(), "xdotool key alt+a");
            paired = client->waitFor([](const TestClient::Record& r) { return r.pinnedTier.has_value(); }, 500ms);
        }
        ASSERT_TRUE(paired) << progress(client->record.snapshot()) << fileText(log);
        streamsInItsWait(*client);
        leave(*client);
    }
    {
        SCOPED_TRACE("a paired device admitted at once");
        auto client = connect(*port, owner, pin);
        streamsInItsWait(*client);
        leave(*client);
    }
    {
        SCOPED_TRACE("a paired device through the waiting room");
        // Every place taken: three silent strangers, and one that replays the owner's hello in
        // the place kept for a paired device.
        std::vector<std::unique_ptr<FramedClient>> strangers;
        for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            strangers.push_back(std::make_unique<FramedClient>(source, *port));
            ASSERT_TRUE(strangers.back()->connected()) << source;
        }
        strangers.back()->send(SignalingMessage::hello(
            Hello(DeviceID(owner->publicKey()), "Test tablet", owner->publicKey(), veltoProtocolVersion,
                  ShortAuthString::commitment(ShortAuthString::makeNonce()), true, canvasClientCapabilities)));
        // The last is acknowledged by a session of its own: all four hold places.
        strangers.back()->readUntil([&] { return strangers.back()->heardA(SignalingMessage::Kind::helloAck); }, deadline);
        ASSERT_TRUE(strangers.back()->heardA(SignalingMessage::Kind::helloAck)) << strangers.back()->account();
        auto client = connect(*port, owner, pin);
        streamsInItsWait(*client);
        EXPECT_NE(fileText(log).find("takes the place of a connection"), std::string::npos) << fileText(log);
        leave(*client);
    }
    EXPECT_TRUE(host->running()) << fileText(log);
}

// A Wayland session whose desktop has no backend here (no mutter answers on its bus): the host
// says so and ends before it listens, rather than share only the X11 programs' windows.
TEST_F(HostProcessTest, AnotherWaylandDesktopIsRefusedWithAClearMessage) {
    expectRefusedStart({{"XDG_SESSION_TYPE", "wayland"},
                        {"XDG_CURRENT_DESKTOP", "KDE"},
                        {"XDG_SESSION_DESKTOP", "plasmawayland"},
                        {"WAYLAND_DISPLAY", "velto-no-such-display"},
                        {"DISPLAY", x->display()},
                        {"QT_QPA_PLATFORM", ""},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_DATA_HOME", (folder / "data").string()}},
                       "This desktop is not supported yet");
}

// What a desktop lacks as a matter of course (no avahi-daemon, no login manager or one that
// refuses inhibitors, no system bus) is logged as a notice, in the start conditions a user
// meets; none of them is an error, and the host listens in each.
TEST_F(HostProcessTest, NormalAbsencesAtStartAreNoticesNotErrors) {
    struct Case {
        const char* name;
        // The login manager on the test's system bus; none without one.
        std::optional<velto::testing::Login1Double::Options> login;
        bool systemBus;
        // Lines the log must hold, each with its level: "[notice] ...".
        std::vector<std::string> lines;
    };
    velto::testing::Login1Double::Options refusing;
    refusing.refusesInhibitors = true;
    const std::vector<Case> cases = {
        {"a login manager and no avahi-daemon", velto::testing::Login1Double::Options{}, true,
         {"[notice] dev.velto.host/dnssd: avahi-daemon is not running"}},
        {"no login manager", std::nullopt, true,
         {"[notice] dev.velto.host/dnssd: avahi-daemon is not running",
          "[notice] dev.velto.host/service: sleep delay inhibitor refused",
          "[notice] dev.velto.host/service: screen lock events unavailable"}},
        {"a login manager that refuses inhibitors", refusing, true,
         {"[notice] dev.velto.host/service: sleep delay inhibitor refused"}},
        {"no system bus", std::nullopt, false,
         {"[notice] dev.velto.host/service: system events unavailable",
          "[notice] dev.velto.host/dnssd: cannot reach the system bus for DNS-SD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        login.reset();
        if (c.login) login = std::make_unique<velto::testing::Login1Double>(systemBus->address(), *c.login);
        auto log = folder / "host.log";
        fs::remove(settingsFile());
        auto environment = hostEnvironment(x->display());
        if (!c.systemBus) environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (folder / "no-system-bus").string();
        auto host = HostProcess::start(environment, log);
        ASSERT_TRUE(host.has_value());
        std::optional<std::uint16_t> port;
        ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
            << fileText(log);
        ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
        auto status = host->stop();
        ASSERT_TRUE(status.has_value()) << fileText(log);
        auto text = fileText(log);
        for (const auto& line : c.lines) {
            EXPECT_NE(("\n" + text).find("\n" + line), std::string::npos) << "missing: " << line << "\n" << text;
        }
        EXPECT_EQ(faultLines(text), std::vector<std::string>{}) << text;
    }
}

// A paired-devices file damaged while the host was not running (cut short by a crash) is set
// aside and said at start, before any device connects, and the host listens on a fresh list.
TEST_F(HostProcessTest, ADamagedPairedDevicesFileIsSetAsideAtStart) {
    auto pairs = folder / "data" / "VeltoHost" / "paired-devices.json";
    fs::create_directories(pairs.parent_path());
    std::ofstream(pairs) << "[{\"deviceID\": \"0123";
    auto log = folder / "host.log";
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    ASSERT_NO_FATAL_FAILURE(startListening(log, settingsFile(), host, port));
    EXPECT_TRUE(waitUntil([&] { return fileText(log).find("paired-devices file was damaged") != std::string::npos; }))
        << fileText(log);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(pairs.parent_path())) {
        if (entry.path().filename().string().starts_with("paired-devices.json.damaged-")) {
            kept.push_back(fileText(entry.path()));
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "[{\"deviceID\": \"0123") << "the damaged file is kept as it was";
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << fileText(log);
    expectOrderlyExit(*status, log);
}

// A paired-devices list the host cannot read (a folder in its place; a file it may not read):
// the host says so at start with the file and the cause, listens, and refuses a new device's
// pairing at its hello with "store", before any window asks the host user to allow a pairing
// that could not be kept; the list stays as it was. The tests run as root, who reads any file:
// the host runs here without the rights that pass over a file's mode, as a user's host would.
TEST_F(HostProcessTest, AListThatCannotBeReadIsSaidAtStartAndNoPairingIsOffered) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& pairs)> make;
        const char* cause;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases{
        {"a folder in its place",
         [](const fs::path& pairs) {
             fs::create_directories(pairs);
             std::ofstream(pairs / "kept") << "mine";
         },
         "Is a directory", {hostProgram()}},
        {"a file the host may not read",
         [](const fs::path& pairs) {
             fs::create_directories(pairs.parent_path());
             std::ofstream(pairs) << "mine";
             fs::permissions(pairs, fs::perms::none);
         },
         "Permission denied",
         {"setpriv", "--inh-caps=-dac_override,-dac_read_search", "--bounding-set=-dac_override,-dac_read_search",
          hostProgram()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = folder / "data" / "VeltoHost" / "paired-devices.json";
        fs::remove_all(pairs);
        c.make(pairs);
        const auto mode = fs::status(pairs).permissions();
        ASSERT_NO_FATAL_FAILURE(expectUnreadableListSaid(pairs, c.cause, c.command));
        EXPECT_EQ(fs::status(pairs).permissions(), mode);
        fs::permissions(pairs, fs::perms::owner_all);
        EXPECT_EQ(fileText(fs::is_directory(pairs) ? pairs / "kept" : pairs), "mine");
        fs::remove_all(pairs);
    }
}

void HostProcessTest::expectUnreadableListSaid(const fs::path& pairs, const std::string& cause,
                                               const std::vector<std::string>& command) {
    auto log = folder / "host.log";
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    // The port an earlier case's host saved is not this one's.
    fs::remove(settingsFile());
    ASSERT_NO_FATAL_FAILURE(startListening(log, settingsFile(), host, port, command));
    const auto said = "paired devices cannot be read: Could not read the paired devices at " + pairs.string() +
                      ": " + cause + ".";
    EXPECT_TRUE(waitUntil([&] { return fileText(log).find(said) != std::string::npos; })) << fileText(log);

    auto client = connect(*port, std::make_shared<SoftwareDeviceSigner>(), std::nullopt);
    EXPECT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }))
        << progress(client->record.snapshot()) << fileText(log);
    EXPECT_EQ(client->record.snapshot().byeReason(), "store");
    EXPECT_FALSE(client->record.snapshot().codeEntry.has_value());
    EXPECT_FALSE(run(x->display(), "xdotool search --name 'Pair a Device'").has_value()) << "no pairing window";
    EXPECT_NE(fileText(log).find("refusing to pair: the paired devices cannot be saved"), std::string::npos)
        << fileText(log);
    client->closeChannel();
    client->closePeer();

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << fileText(log);
    expectOrderlyExit(*status, log);
}

// No Secret Service runs on the session bus at start: the host says why it does not listen and
// waits; once a keyring daemon starts on that bus, the host makes its device key there and
// listens, without being started again.
TEST_F(HostProcessTest, WithoutASecretServiceTheHostWaitsAndListensOnceAKeyringRuns) {
    if (!onPath("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is missing: scripts/install-deps installs it";
    std::string whyNot;
    auto sessionBus = velto::testing::PrivateDBus::start(&whyNot);
    if (!sessionBus) GTEST_SKIP() << whyNot;
    auto environment = hostEnvironment(x->display());
    environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus->address();
    auto log = folder / "host.log";
    auto host = HostProcess::start(environment, log);
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(waitUntil([&] {
        return fileText(log).find("waits for a Secret Service") != std::string::npos || !host->running();
    })) << fileText(log);
    ASSERT_TRUE(host->running()) << fileText(log);
    EXPECT_FALSE(savedPort(settingsFile()).has_value()) << "nothing listens without a device key";

    // A keyring daemon on that bus, with a fresh login keyring unlocked by its password.
    auto keyring = startKeyring(sessionBus->address(), "velto-test-keyring");
    ASSERT_TRUE(keyring.has_value());
    std::optional<std::uint16_t> port;
    EXPECT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
        << fileText(log) << fileText(folder / "keyring.log");
    EXPECT_TRUE(port.has_value()) << fileText(log);
    // Its system bus has no avahi-daemon: it listens, and says it is not advertised.
    EXPECT_TRUE(waitUntil([&] { return fileText(log).find(", advertised: false") != std::string::npos; })) << fileText(log);
    EXPECT_EQ(fileText(log).find("advertised: true"), std::string::npos) << fileText(log);
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << fileText(log);
    expectOrderlyExit(*status, log);
    keyring->stop();
}

// A keyring service of the test's own on a private session bus, reached directly over the bus:
// what a user does in their keyring's application, and what they see there.
class KeyringOnBus {
public:
    explicit KeyringOnBus(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
    }
    ~KeyringOnBus() {
        if (connection_) g_object_unref(connection_);
    }
    KeyringOnBus(const KeyringOnBus&) = delete;
    KeyringOnBus& operator=(const KeyringOnBus&) = delete;

    bool runs() {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
        if (!reply) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // A new keyring, unlocked with its password, made the default one (as the keyring
    // application does when the user creates one and chooses it). Empty on success, else why not.
    std::string makeDefaultKeyring(const std::string& password) {
        GVariant* opened = call(secrets, servicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (!opened) return "OpenSession: " + lastError_;
        GVariant* ignored = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &ignored, &session);
        g_variant_unref(ignored);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Login"));
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
        GVariant* made = call(secrets, servicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, secret), "(o)");
        g_variant_unref(opened);
        if (!made) return "CreateWithMasterPassword: " + lastError_;
        const char* collection = nullptr;
        g_variant_get(made, "(&o)", &collection);
        GVariant* aliased = call(secrets, servicePath, "org.freedesktop.Secret.Service", "SetAlias",
                                 g_variant_new("(so)", "default", collection), "()");
        g_variant_unref(made);
        if (!aliased) return "SetAlias: " + lastError_;
        g_variant_unref(aliased);
        return {};
    }

    // The labels of the items with this service and account attribute, in whatever collection.
    std::vector<std::string> labels(const std::string& service, const std::string& account) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
        GVariant* found = call(secrets, servicePath, "org.freedesktop.Secret.Service", "SearchItems",
                               g_variant_new("(a{ss})", &attributes), "(aoao)");
        std::vector<std::string> labels;
        if (!found) return labels;
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        g_variant_get(found, "(aoao)", &unlocked, &locked);
        for (GVariantIter* list : {unlocked, locked}) {
            const char* path = nullptr;
            while (g_variant_iter_next(list, "&o", &path)) {
                GVariant* reply = call(secrets, path, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), "(v)");
                if (!reply) continue;
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                labels.emplace_back(g_variant_get_string(value, nullptr));
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            g_variant_iter_free(list);
        }
        g_variant_unref(found);
        return labels;
    }

private:
    static constexpr const char* secrets = "org.freedesktop.secrets";
    static constexpr const char* servicePath = "/org/freedesktop/secrets";

    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType) {
        if (!connection_) {
            lastError_ = "no connection to the bus";
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                                                      nullptr, &error);
        if (error) {
            lastError_ = error->message;
            g_error_free(error);
        }
        return reply;
    }

    GDBusConnection* connection_ = nullptr;
    std::string lastError_;
};

// A new user's keyring without any keyring made yet: the host says what to do and waits. Two
// hosts of the user are started together; once the user makes a default keyring, both pick it up
// by themselves, make the device key there at about the same moment, and sign as one identity:
// the keyring holds one device-key item, labelled in the product's words.
TEST_F(HostProcessTest, WithoutADefaultKeyringTwoHostsWaitThenShareTheOneDeviceKeyMadeThere) {
    if (!onPath("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring is missing: scripts/install-deps installs it";
    std::string whyNot;
    auto sessionBus = velto::testing::PrivateDBus::start(&whyNot);
    if (!sessionBus) GTEST_SKIP() << whyNot;
    // Started without a password over an empty home: it serves, with no collection to add to.
    auto keyringDaemon = startKeyring(sessionBus->address(), std::nullopt);
    ASSERT_TRUE(keyringDaemon.has_value());
    KeyringOnBus keyring(sessionBus->address());
    ASSERT_TRUE(waitUntil([&] { return keyring.runs(); })) << fileText(folder / "keyring.log");

    struct Host {
        fs::path log, settings;
        std::optional<HostProcess> process;
        std::optional<std::uint16_t> port;
    };
    std::vector<Host> hosts(2);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto environment = hostEnvironment(x->display());
        auto own = folder / ("host-" + std::to_string(i));
        environment["XDG_CONFIG_HOME"] = (own / "config").string();
        environment["XDG_DATA_HOME"] = (own / "data").string();
        environment["DBUS_SESSION_BUS_ADDRESS"] = sessionBus->address();
        hosts[i].log = folder / ("host-" + std::to_string(i) + ".log");
        hosts[i].settings = own / "config" / "Morrowglint" / "Morrowglint.ini";
        auto started = HostProcess::start(environment, hosts[i].log);
        ASSERT_TRUE(started.has_value());
        hosts[i].process.emplace(std::move(*started));
    }
    for (auto& host : hosts) {
        ASSERT_TRUE(waitUntil([&] {
            return fileText(host.log).find("waits for a default keyring") != std::string::npos || !host.process->running();
        })) << fileText(host.log);
        ASSERT_TRUE(host.process->running()) << fileText(host.log);
        EXPECT_FALSE(savedPort(host.settings).has_value()) << "nothing listens without a device key";
        // An ordinary state the host waits out, in plain words: no keyring line at error level,
        // no status numbers.
        for (const auto& line : faultLines(fileText(host.log))) {
            EXPECT_EQ(line.find("keyring"), std::string::npos) << line;
            EXPECT_EQ(line.find("identity"), std::string::npos) << line;
        }
        EXPECT_EQ(fileText(host.log).find("-25307"), std::string::npos) << fileText(host.log);
    }

    ASSERT_EQ(keyring.makeDefaultKeyring("velto-test-keyring"), "");
    std::vector<Bytes> keys;
    for (auto& host : hosts) {
        ASSERT_TRUE(waitUntil([&] { return (host.port = savedPort(host.settings)).has_value() || !host.process->running(); }))
            << fileText(host.log);
        ASSERT_TRUE(host.port.has_value()) << fileText(host.log);
        keys.push_back(hostPin(*host.port, std::make_shared<SoftwareDeviceSigner>(), host.log).publicKey);
    }
    EXPECT_FALSE(keys[0].empty());
    EXPECT_EQ(keys[0], keys[1]) << "two hosts of one user sign as one identity";
    EXPECT_EQ(keyring.labels("dev.velto.host", "device-key"), std::vector<std::string>{"Morrowglint Host device key"});

    for (auto& host : hosts) {
        auto status = host.process->stop();
        ASSERT_TRUE(status.has_value()) << fileText(host.log);
        expectOrderlyExit(*status, host.log);
    }
    keyringDaemon->stop();
}

// The same desktop with no display answering at all: that comes first, the user can act on it.
TEST_F(HostProcessTest, WithNoDisplayAnsweringThatIsSaidBeforeTheDesktopIsRefused) {
    expectRefusedStart({{"XDG_SESSION_TYPE", "wayland"},
                        {"XDG_CURRENT_DESKTOP", "KDE"},
                        {"XDG_SESSION_DESKTOP", "plasmawayland"},
                        {"WAYLAND_DISPLAY", "velto-no-such-display"},
                        {"DISPLAY", ":97"},
                        {"QT_QPA_PLATFORM", ""},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_DATA_HOME", (folder / "data").string()}},
                       "no display answers");
}

// Without a display to show its windows on, the host says so itself rather than end in Qt's
// abort: an X display that does not answer here, a Wayland one on the GNOME desktop below.
TEST_F(HostProcessTest, WithoutADisplayTheHostSaysSoInItsOwnWords) {
    expectRefusedStart({{"XDG_SESSION_TYPE", "x11"},
                        {"WAYLAND_DISPLAY", ""},
                        {"QT_QPA_PLATFORM", ""},
                        {"DISPLAY", ":97"},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_DATA_HOME", (folder / "data").string()}},
                       "no display answers");
}

// Help and version answer without any desktop, and an unknown argument is refused instead of
// starting the host: nothing is written to the settings folder either way.
TEST(HostProgramArgumentsTest, HelpAndVersionAnswerAndUnknownArgumentsAreRefused) {
    auto folder = fs::temp_directory_path() / ("velto-arguments-" + UUID::random().uuidString());
    fs::create_directories(folder);
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{{"--help", 0, "Usage: morrowglint-host [--help | --version]"},
                                  {"--version", 0, "morrowglint-host "},
                                  {"--frobnicate", 2, "morrowglint-host: unknown option '--frobnicate'"},
                                  {"--help extra", 2, "too many arguments"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // No display and no session bus: the answer must not need them.
        std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME='" +
                              folder.string() + "' timeout 20 '" + hostProgram() + "' " + c.arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        int status = pclose(pipe);
        EXPECT_EQ(describeExit(status), "exit status " + std::to_string(c.status)) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

// On the headless GNOME desktop of scripts/test, which runs no Xwayland.
class WaylandDesktopHostProcessTest : public HostProcessTest {
protected:
    void SetUp() override {
        gnomeBus = std::getenv("VELTO_GNOME_BUS") ? std::getenv("VELTO_GNOME_BUS") : "";
        waylandDisplay = std::getenv("VELTO_WAYLAND_DISPLAY") ? std::getenv("VELTO_WAYLAND_DISPLAY") : "";
        if (gnomeBus.empty() || waylandDisplay.empty()) GTEST_SKIP() << "no headless GNOME desktop (scripts/test starts one)";
        HostProcessTest::SetUp();
    }

    // A GNOME Wayland session on that desktop's bus, with no X display and no choice of Qt platform.
    std::map<std::string, std::string> gnomeSession(const std::string& wayland) const {
        return {{"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"WAYLAND_DISPLAY", wayland},
                {"DISPLAY", ""},
                {"QT_QPA_PLATFORM", ""},
                {"DBUS_SESSION_BUS_ADDRESS", gnomeBus},
                {"XDG_CONFIG_HOME", (folder / "config").string()},
                {"XDG_DATA_HOME", (folder / "data").string()}};
    }

    // A device paired before with full access, kept in the paired-devices file under `dataHome`.
    static std::shared_ptr<SoftwareDeviceSigner> pairedBefore(const fs::path& dataHome) {
        auto signer = std::make_shared<SoftwareDeviceSigner>();
        FilePairStore(dataHome / "VeltoHost" / "paired-devices.json")
            .upsert(PairedDevice{DeviceID(signer->publicKey()), "Test tablet", signer->publicKey(),
                                 AuthorizationTier::full, PairingDate::now()});
        return signer;
    }

    // The client says goodbye and leaves, then the host is stopped: it must end in order. The
    // host's log, for the test to read.
    std::string leaveAndStop(TestClient& client, HostProcess& host, const fs::path& log) {
        client.sendSignaling(SignalingMessage::bye("disconnect"));
        client.closeChannel();
        client.closePeer();
        auto status = host.stop();
        EXPECT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
        if (status) expectOrderlyExit(*status, log);
        return fileText(log);
    }

    std::string gnomeBus;
    std::string waylandDisplay;
};

TEST_F(WaylandDesktopHostProcessTest, TheWindowsRunNativelyWithoutXwayland) {
    auto log = folder / "host.log";
    auto host = HostProcess::start(gnomeSession(waylandDisplay), log);
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(waitUntil([&] {
        return fileText(log).find("windows shown through Qt's wayland platform") != std::string::npos ||
               !host->running();
    })) << fileText(log);
    EXPECT_TRUE(host->running()) << fileText(log);
    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << fileText(log);
    EXPECT_EQ(describeExit(*status), "exit status 0") << fileText(log);
    // GNOME without a tray: no tray icon is made that Qt could only half set up, so none of
    // Qt's own warnings about it reach the log.
    EXPECT_EQ(fileText(log).find("qt.core.qobject.connect"), std::string::npos) << fileText(log);
    EXPECT_EQ(fileText(log).find("systemTrayWindowChanged"), std::string::npos) << fileText(log);
}

TEST_F(WaylandDesktopHostProcessTest, AWaylandDisplayThatDoesNotAnswerIsSaidInTheHostsOwnWords) {
    expectRefusedStart(gnomeSession("velto-no-such-display"), "no display answers");
}

// The program started while mutter stands still, as at a busy login (launch at login starts it
// then): it waits for the desktop, saying so, instead of calling it "not supported", and once
// mutter goes on a paired client streams. The whole run logs nothing that reads as a fault.
TEST_F(WaylandDesktopHostProcessTest, StartedWhileMutterIsStoppedItWaitsAndThenServes) {
    auto pid = waylandtest::mutterPid();
    if (!pid) GTEST_SKIP() << "mutter's process id is unknown (scripts/test records it)";
    for (auto outage : {5s, 20s}) {
        SCOPED_TRACE("mutter stopped for " + std::to_string(outage.count()) + " s");
        auto run = folder / ("run-" + std::to_string(outage.count()));
        fs::create_directories(run / "config");
        fs::create_directories(run / "data");
        auto log = run / "host.log";
        auto settings = run / "config" / "Morrowglint" / "Morrowglint.ini";
        auto environment = gnomeSession(waylandDisplay);
        environment["XDG_CONFIG_HOME"] = (run / "config").string();
        environment["XDG_DATA_HOME"] = (run / "data").string();
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus->address();
        auto signer = pairedBefore(run / "data");

        std::optional<HostProcess> host;
        std::chrono::steady_clock::time_point resumed;
        {
            // The outage lasts at least until the host has said it waits: a slow start (a
            // sanitizer build on a busy machine) may not ask mutter before a short one ends.
            waylandtest::StoppedMutter stopped(*pid, outage + 60s);
            ASSERT_TRUE(stopped.stopped());
            auto stoppedAt = std::chrono::steady_clock::now();
            auto started = HostProcess::start(environment, log);
            ASSERT_TRUE(started.has_value());
            host.emplace(std::move(*started));
            ASSERT_TRUE(waitUntil([&] {
                return (std::chrono::steady_clock::now() - stoppedAt >= outage &&
                        fileText(log).find("mutter is not answering yet") != std::string::npos) ||
                       !host->running();
            }, outage + 50s)) << "the host never said it waits for mutter:\n" << fileText(log);
            stopped.resumeNow();
            // Until mutter goes on, the host only waits.
            EXPECT_TRUE(host->running()) << fileText(log);
            EXPECT_FALSE(savedPort(settings).has_value()) << "it listened before the desktop answered";
            resumed = stopped.resumedAt();
        }
        std::optional<std::uint16_t> port;
        ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settings)).has_value() || !host->running(); }, 60s))
            << fileText(log);
        ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
        std::cout << "mutter stopped " << outage.count() << " s: listening "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count()
                  << " s after it continued" << std::endl;
        EXPECT_EQ(fileText(log).find("not supported"), std::string::npos) << fileText(log);

        auto pin = hostPin(*port, signer, log);
        auto client = connect(*port, signer, pin);
        EXPECT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
            << progress(client->record.snapshot()) << fileText(log);
        auto text = leaveAndStop(*client, *host, log);
        EXPECT_NE(text.find("mutter is not answering yet"), std::string::npos) << text;
        EXPECT_EQ(faultLines(text), std::vector<std::string>{}) << text;
        std::cout << "host log of the " << outage.count() << " s run, its waits:\n";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("mutter") != std::string::npos) std::cout << "  " << line << "\n";
        }
        std::cout << std::flush;
    }
}

// A quiet run on GNOME, mutter never stopped but busy rendering the stream in software: the
// permission checks never take it for silent (nothing says mutter is not answering, nothing is
// waited for), and a client streams throughout.
TEST_F(WaylandDesktopHostProcessTest, AQuietRunNeverTakesABusyMutterForASilentOne) {
    auto log = folder / "host.log";
    auto environment = gnomeSession(waylandDisplay);
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus->address();
    auto signer = pairedBefore(folder / "data");
    auto host = HostProcess::start(environment, log);
    ASSERT_TRUE(host.has_value());
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }, 60s))
        << fileText(log);
    ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
    auto pin = hostPin(*port, signer, log);
    auto client = connect(*port, signer, pin);
    ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 2; }))
        << progress(client->record.snapshot()) << fileText(log);
    // Long enough for many rounds of permission checks while mutter renders the stream.
    std::this_thread::sleep_for(20s);
    auto record = client->record.snapshot();
    EXPECT_FALSE(record.byeReason().has_value() || record.peerEnded) << "it kept streaming: " << progress(record);
    auto text = leaveAndStop(*client, *host, log);
    EXPECT_EQ(text.find("not answering"), std::string::npos) << text;
    EXPECT_EQ(faultLines(text), std::vector<std::string>{}) << text;
}

// The test-application variable, even empty: nothing is built, nothing listens, no socket is
// opened, and a request to end is answered at once.
TEST_F(HostProcessTest, TheTestApplicationOpensNoSocketAndEndsAtOnce) {
    auto log = folder / "host.log";
    auto environment = hostEnvironment(x->display());
    environment["XCTestConfigurationFilePath"] = "";
    auto host = HostProcess::start(environment, log);
    ASSERT_TRUE(host.has_value());
    auto sockets = [&] {
        int count = 0;
        std::error_code error;
        for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(host->pid()) / "fd", error)) {
            auto target = fs::read_symlink(fd.path(), error);
            if (!error && target.string().rfind("socket:", 0) == 0) ++count;
        }
        return count;
    };
    // Up once it catches SIGTERM (a big program takes a while to load on a busy machine).
    auto catchesSIGTERM = [&] {
        std::ifstream status(fs::path("/proc") / std::to_string(host->pid()) / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
        return 0ull;
    };
    ASSERT_TRUE(waitUntil([&] { return catchesSIGTERM() != 0 || !host->running(); }));
    // Look a few times while it idles.
    for (int look = 0; look < 10; ++look) {
        ASSERT_TRUE(host->running()) << fileText(log);
        EXPECT_EQ(sockets(), 0);
        std::this_thread::sleep_for(50ms);
    }
    auto asked = std::chrono::steady_clock::now();
    auto status = host->stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describeExit(*status), "exit status 0") << fileText(log);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "terminate now";
    EXPECT_FALSE(fs::exists(settingsFile())) << "no model, no listener";
}

// SIGTERM while a client streams: the client hears goodbye and the host ends with 0 within the
// shut-down's deadline.
TEST_F(HostProcessTest, SIGTERMWhileAClientStreamsSaysGoodbyeAndEndsInTime) {
    auto log = folder / "host.log";
    auto host = HostProcess::start(hostEnvironment(x->display()), log);
    ASSERT_TRUE(host.has_value());
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }));
    ASSERT_TRUE(port.has_value()) << fileText(log);
    std::string whyNot;
    auto client = pairAndStream(x->display(), *port, log, &whyNot);
    ASSERT_TRUE(client) << whyNot;

    auto asked = std::chrono::steady_clock::now();
    auto status = host->stop();
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status.has_value()) << fileText(log);
    expectOrderlyExit(*status, log);
    EXPECT_LT(took, HostAppModel::shutdownDeadline) << fileText(log);
    EXPECT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }))
        << progress(client->record.snapshot()) << fileText(log);
    client->closePeer();
}

// More stop signals while the host ends (Ctrl-C twice; SIGTERM then SIGHUP, as a logout sends
// them) change nothing: with one streaming session, or one streaming and one showing a pairing
// code, two or three signals 50 to 300 ms apart end the host once, in order, with status 0, and
// every client hears goodbye.
TEST_F(HostProcessTest, MoreStopSignalsDuringTheEndChangeNothing) {
    struct Row {
        int sessions;
        std::vector<int> signals;
        std::chrono::milliseconds apart;
    };
    const std::vector<Row> rows{
        {1, {SIGINT, SIGINT}, 50ms},           {1, {SIGTERM, SIGHUP}, 300ms},
        {1, {SIGINT, SIGTERM, SIGHUP}, 150ms}, {2, {SIGTERM, SIGHUP}, 50ms},
        {2, {SIGINT, SIGINT, SIGINT}, 300ms},  {2, {SIGHUP, SIGTERM, SIGINT}, 100ms},
    };
    auto log = folder / "host.log";
    std::shared_ptr<const SoftwareDeviceSigner> ownerKey;
    std::optional<PinnedHost> pin;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.sessions) + " sessions, " + std::to_string(row.signals.size()) +
                     " signals " + std::to_string(row.apart.count()) + " ms apart");
        std::optional<HostProcess> host;
        std::optional<std::uint16_t> port;
        // The port this host writes, not the one the last host left behind.
        fs::remove(settingsFile());
        startListening(log, settingsFile(), host, port);
        std::vector<std::shared_ptr<TestClient>> live;
        if (!ownerKey) {
            std::string whyNot;
            ownerKey = std::make_shared<SoftwareDeviceSigner>();
            auto first = pairAndStream(x->display(), *port, log, &whyNot, ownerKey);
            ASSERT_TRUE(first) << whyNot;
            pin = first->pin();
            live.push_back(first);
        } else {
            auto again = connect(*port, ownerKey, pin);
            ASSERT_TRUE(again->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; }))
                << progress(again->record.snapshot()) << fileText(log);
            live.push_back(again);
        }
        if (row.sessions == 2) {
            auto pairing = connect(*port, std::make_shared<SoftwareDeviceSigner>(), std::nullopt);
            ASSERT_TRUE(pairing->waitFor([](const TestClient::Record& r) { return r.codeEntry.has_value(); }))
                << progress(pairing->record.snapshot()) << fileText(log);
            live.push_back(pairing);
        }

        auto pid = host->pid();
        for (std::size_t i = 0; i < row.signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(row.apart);
            kill(pid, row.signals[i]);
        }
        ASSERT_TRUE(waitUntil([&] { return !host->running(); }, HostAppModel::shutdownDeadline + 10s))
            << fileText(log);
        auto status = host->stop();
        ASSERT_TRUE(status.has_value());
        expectOrderlyExit(*status, log);
        std::cout << "[ signals ] " << row.sessions << " sessions, " << row.signals.size() << " signals "
                  << row.apart.count() << " ms apart: " << describeExit(*status) << "\n";
        for (const auto& c : live) {
            EXPECT_TRUE(c->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }))
                << progress(c->record.snapshot()) << fileText(log);
            c->closePeer();
        }
    }
}

// Strangers from four addresses hold every place with copies of the paired owner's hello, two
// more wait for a place, and the owner's own connection waits too; then SIGTERM, and the owner
// says hello 0, 5 or 25 ms later, or not at all. Once the end has begun nothing new is
// admitted: the owner's connection is closed, or told goodbye after a hello it got before,
// never answered and then left; the host ends with status 0 after its whole ordered end.
TEST_F(HostProcessTest, NothingIsAdmittedOnceTheEndHasBegunAndTheHostEndsInOrder) {
    struct Row {
        std::optional<std::chrono::milliseconds> helloAfter;
    };
    const std::vector<Row> rows{{0ms}, {5ms}, {25ms}, {std::nullopt}};
    auto log = folder / "host.log";
    auto ownerKey = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(ownerKey->publicKey()), "Owner's tablet", ownerKey->publicKey(),
                             AuthorizationTier::full, PairingDate::now()});
    auto ownersHello = [&] {
        return SignalingMessage::hello(Hello(DeviceID(ownerKey->publicKey()), "Tablet", ownerKey->publicKey(),
                                             veltoProtocolVersion,
                                             ShortAuthString::commitment(ShortAuthString::makeNonce()), true,
                                             canvasClientCapabilities));
    };
    for (const auto& row : rows) {
        std::string name = row.helloAfter ? "hello " + std::to_string(row.helloAfter->count()) + " ms after SIGTERM"
                                          : "no hello, the waiting room busy";
        SCOPED_TRACE(name);
        std::optional<HostProcess> host;
        std::optional<std::uint16_t> port;
        fs::remove(settingsFile());
        startListening(log, settingsFile(), host, port);

        // Every place is taken once each impostor has had its hello answered.
        std::vector<std::unique_ptr<FramedClient>> impostors;
        for (int i = 0; i < HostService::maxSessions; ++i) {
            auto impostor = std::make_unique<FramedClient>("127.0.0." + std::to_string(20 + i), *port);
            ASSERT_TRUE(impostor->connected());
            ASSERT_TRUE(impostor->send(ownersHello()));
            impostor->readUntil([&] { return impostor->heardA(SignalingMessage::Kind::helloAck); }, deadline);
            ASSERT_TRUE(impostor->heardA(SignalingMessage::Kind::helloAck)) << impostor->account() << fileText(log);
            impostors.push_back(std::move(impostor));
        }
        std::vector<std::unique_ptr<FramedClient>> waiting;
        for (int i = 0; i < 2; ++i) waiting.push_back(std::make_unique<FramedClient>("127.0.0." + std::to_string(30 + i), *port));
        FramedClient owner("127.0.0.40", *port);
        ASSERT_TRUE(owner.connected());

        kill(host->pid(), SIGTERM);
        if (row.helloAfter) {
            std::this_thread::sleep_for(*row.helloAfter);
            owner.send(ownersHello());
        }
        owner.readUntil([] { return false; }, HostAppModel::shutdownDeadline + 10s);
        ASSERT_TRUE(waitUntil([&] { return !host->running(); }, HostAppModel::shutdownDeadline + 10s)) << fileText(log);
        auto status = host->stop();
        ASSERT_TRUE(status.has_value());
        std::cout << "[ end ] " << name << ": the owner heard " << owner.account() << "; " << describeExit(*status) << "\n";
        expectOrderlyExit(*status, log);
        EXPECT_TRUE(owner.closed) << owner.account();
        if (owner.heardA(SignalingMessage::Kind::helloAck)) {
            EXPECT_EQ(owner.heard.back().kind(), SignalingMessage::Kind::bye) << owner.account();
        }
        for (const auto& impostor : impostors) {
            impostor->readUntil([] { return false; }, 5s);
            EXPECT_TRUE(impostor->closed) << impostor->account();
        }
    }
}

// The whole program against strangers who replay the paired owner's hello, alone or with the
// signed offer it sent on an earlier connection, each reconnecting the moment it is let go (some
// thousands of connections a second, more than the main thread sees to), while the owner tries
// every 10 s: its first try streams in each row. Here the two rows that outran the host, 20 s
// each: 16 from one address, and 120 from 60 addresses of the owner's /24 with the hello only.
// By hand, VELTO_REPLAY_SECONDS (how long each row runs) gives the whole table: 1, 4 and 16
// replaying connections from one address, from the owner's /24 and (run inside a network
// namespace whose loopback holds fd00:7e57::1/64 and the addresses the rows use) from its /64,
// and more than the room for paired hellos holds; VELTO_REPLAY_ROWS keeps the rows whose name
// holds it (a table longer than a test's 300 s is run a few rows at a time). Prints per row
// the owner's first tries that streamed, by origin, the replays answered (a session made for
// them) and how those ended, and the most replays holding a session at once.
TEST_F(HostProcessTest, ReplayersReconnectingAtOnceNeverKeepTheOwnerOut) {
    const char* perRow = std::getenv("VELTO_REPLAY_SECONDS");
    const bool byHand = perRow != nullptr;
    const auto rowFor = byHand ? std::chrono::seconds(std::max(10, std::atoi(perRow))) : std::chrono::seconds(20);
    // Whether this network has the owner's /64 on its loopback.
    auto bindable = [](const std::string& address) {
        asio::io_context io;
        asio::ip::tcp::socket probe(io);
        boost::system::error_code error;
        probe.open(asio::ip::tcp::v6(), error);
        probe.bind(asio::ip::tcp::endpoint(asio::ip::make_address(address), 0), error);
        return !error;
    };
    const bool v6 = bindable("fd00:7e57::1");
    auto log = folder / "host.log";
    auto ownerKey = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(ownerKey->publicKey()), "Owner's tablet", ownerKey->publicKey(),
                             AuthorizationTier::full, PairingDate::now()});
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    startListening(log, settingsFile(), host, port);
    auto pin = hostPin(*port, std::make_shared<SoftwareDeviceSigner>(), log);
    // A TCP connection from `source` to the host, blocking; -1 when it failed.
    auto dial = [&](const std::string& source) {
        return velto::testing::dialFrom(source, source.find(':') != std::string::npos ? "fd00:7e57::1" : "127.0.0.1", *port);
    };
    std::shared_ptr<OverheardChannel> overheardChannel;
    auto ownerTry = [&](const std::string& source) -> std::shared_ptr<TestClient> {
        int fd = dial(source);
        if (fd < 0) return nullptr;
        asio::ip::tcp::socket socket(loop.executor());
        socket.assign(source.find(':') != std::string::npos ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
        auto connection = LANConnection::make(std::move(socket));
        loop.await(connection->start());
        overheardChannel = std::make_shared<OverheardChannel>(connection);
        auto client = TestClient::make(loop, overheardChannel, ownerKey, pin, canvasClientCapabilities);
        clients.push_back(client);
        client->connect();
        return client;
    };
    // The owner streams once; what went over the network of it is overheard.
    Bytes overheard;
    {
        auto first = ownerTry("127.0.0.9");
        ASSERT_TRUE(first && first->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; })) << fileText(log);
        for (const auto& message : overheardChannel->sent.snapshot()) {
            if (!message.get<Hello>() && !message.get<SignalingMessage::Offer>()) continue;
            auto frame = FrameCodec::encode(message.encoded());
            overheard.insert(overheard.end(), frame.begin(), frame.end());
        }
        first->sendSignaling(SignalingMessage::bye("disconnect"));
        first->closePeer();
    }
    const Bytes helloOnly = FrameCodec::encode(
        SignalingMessage::hello(Hello(DeviceID(ownerKey->publicKey()), "Tablet", ownerKey->publicKey(), veltoProtocolVersion,
                                      ShortAuthString::commitment(ShortAuthString::makeNonce()), true,
                                      canvasClientCapabilities))
            .encoded());
    struct Row {
        std::string name;
        std::vector<std::string> sources;
        bool withOffer;
    };
    auto addresses = [](const std::string& prefix, int first, int n, bool hex) {
        std::vector<std::string> list;
        for (int i = 0; i < n; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, hex ? "%x" : "%d", first + i);
            list.push_back(prefix + text);
        }
        return list;
    };
    auto twice = [](std::vector<std::string> list) {
        auto doubled = list;
        doubled.insert(doubled.end(), list.begin(), list.end());
        return doubled;
    };
    std::vector<Row> rows;
    for (int n : {1, 4, 16}) {
        rows.push_back({std::to_string(n) + " from one address", std::vector<std::string>(static_cast<std::size_t>(n), "127.0.7.7"), true});
        rows.push_back({std::to_string(n) + " from the owner's /24", addresses("127.0.0.", 20, n, false), true});
        if (v6) rows.push_back({std::to_string(n) + " from the owner's /64", addresses("fd00:7e57::", 0x20, n, true), true});
    }
    if (v6) rows.push_back({"160 from 80 addresses of the owner's /64, hello only", twice(addresses("fd00:7e57::", 0x100, 80, true)), false});
    rows.push_back({"120 from 60 addresses of the owner's /24, hello only", twice(addresses("127.0.0.", 100, 60, false)), false});
    if (v6) rows.push_back({"160 from 80 addresses of the owner's /64, hello and offer", twice(addresses("fd00:7e57::", 0x100, 80, true)), true});
    if (!byHand) {
        std::erase_if(rows, [](const Row& row) {
            return row.name != "16 from one address" && row.name != "120 from 60 addresses of the owner's /24, hello only";
        });
    }
    std::vector<std::string> origins{"127.0.0.9"};
    if (v6) origins.push_back("fd00:7e57::9");

    struct Replay {
        std::string source;
        int fd;
        std::string heard;
        bool answered = false;
    };
    for (const auto& row : rows) {
        if (const char* only = std::getenv("VELTO_REPLAY_ROWS"); byHand && only && *only && row.name.find(only) == std::string::npos) continue;
        std::vector<Replay> replays;
        std::size_t made = 0, answered = 0, peakHeld = 0;
        std::map<std::string, std::size_t> endings;
        auto replay = [&](const std::string& source) {
            int fd = dial(source);
            if (fd < 0) return;
            const auto& bytes = row.withOffer ? overheard : helloOnly;
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
                close(fd);
                return;
            }
            fcntl(fd, F_SETFL, O_NONBLOCK);
            replays.push_back({source, fd, {}});
            ++made;
        };
        for (const auto& source : row.sources) replay(source);
        std::map<std::string, std::pair<int, int>> tries;  // origin: tries, streamed
        // How each try that did not stream ended.
        std::map<std::string, int> missed;
        std::shared_ptr<TestClient> c;
        std::string cOrigin;
        auto cStarted = std::chrono::steady_clock::now();
        auto nextTry = cStarted + 1s;
        const auto end = std::chrono::steady_clock::now() + rowFor;
        while (std::chrono::steady_clock::now() < end || c) {
            std::vector<std::string> again;
            std::size_t held = 0;
            for (auto it = replays.begin(); it != replays.end();) {
                char buffer[4096];
                ssize_t n;
                bool closed = false;
                while ((n = recv(it->fd, buffer, sizeof buffer, 0)) > 0) it->heard.append(buffer, static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                FrameDecoder decoder;
                std::vector<SignalingMessage> heard;
                try {
                    for (auto& payload : decoder.append(ByteView(reinterpret_cast<const std::uint8_t*>(it->heard.data()), it->heard.size())))
                        heard.push_back(SignalingMessage::decode(payload));
                } catch (const std::exception&) {
                }
                bool answer = std::any_of(heard.begin(), heard.end(), [](const auto& m) { return m.template get<SignalingMessage::Answer>() != nullptr; });
                if (answer && !it->answered) {
                    it->answered = true;
                    ++answered;
                }
                if (!closed) {
                    held += it->answered ? 1 : 0;
                    ++it;
                    continue;
                }
                std::string ending = n < 0 ? "reset" : "no bye";
                for (const auto& m : heard) {
                    if (auto bye = m.get<SignalingMessage::Bye>()) ending = "bye \"" + bye->reason + "\"";
                }
                ++endings[(it->answered ? "answered, " : "") + ending];
                close(it->fd);
                if (std::chrono::steady_clock::now() < end) again.push_back(it->source);
                it = replays.erase(it);
            }
            peakHeld = std::max(peakHeld, held);
            for (const auto& source : again) replay(source);
            auto now = std::chrono::steady_clock::now();
            if (c) {
                auto record = c->record.snapshot();
                bool streams = record.framesDecoded > 0;
                if (streams || record.byeReason() || now - cStarted > 10s) {
                    if (streams) ++tries[cOrigin].second;
                    if (!streams) {
                        std::string how = record.byeReason() ? "bye \"" + *record.byeReason() + "\"" : "nothing in 10 s";
                        if (!record.byeReason() && record.signalingEnded) how = "closed without a bye";
                        if (record.firstSignalingAt(SignalingMessage::Kind::answer)) how += ", after an answer";
                        else if (auto ack = record.firstSignalingAt(SignalingMessage::Kind::helloAck))
                            how += ", after a helloAck in " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*ack - cStarted).count()) + " ms";
                        else if (!record.signaling.empty()) how += ", after a " + std::string(toString(record.signaling.front().kind()));
                        ++missed[how];
                    }
                    c->sendSignaling(SignalingMessage::bye("disconnect"));
                    c->closePeer();
                    c.reset();
                    nextTry = cStarted + 10s;
                }
            } else if (now >= nextTry && now < end) {
                int n = 0;
                for (auto& [origin, count] : tries) n += count.first;
                cOrigin = origins[static_cast<std::size_t>(n) % origins.size()];
                ++tries[cOrigin].first;
                cStarted = now;
                c = ownerTry(cOrigin);
                if (!c) {
                    ++missed["could not connect"];
                    nextTry = cStarted + 10s;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        for (auto& r : replays) close(r.fd);
        std::cout << "[ replays ] " << row.name << ": owner's first tries that streamed:";
        int misses = 0;
        for (const auto& [origin, count] : tries) {
            std::cout << " from " << origin << " " << count.second << " of " << count.first << ";";
            misses += count.first - count.second;
        }
        std::cout << " replays made " << made << ", answered " << answered << ", most holding a session at once " << peakHeld
                  << "; endings:";
        for (const auto& [ending, count] : endings) std::cout << " " << count << " x " << ending << ";";
        if (!missed.empty()) std::cout << " the owner's missed tries:";
        for (const auto& [how, count] : missed) std::cout << " " << count << " x " << how << ";";
        std::cout << std::endl;
        EXPECT_EQ(misses, 0) << row.name;
        // The replays' sessions end before the next row.
        std::this_thread::sleep_for(6s);
    }
    EXPECT_TRUE(faultLines(fileText(log)).empty()) << fileText(log);
}

// The X server freezes while the curtain is up, so the session's teardown hangs: the process
// still ends past the deadline, with a failure status and why in the log, and the screens get
// their gamma back once X answers again.
TEST_F(HostProcessTest, ASessionThatCannotEndStillLetsTheHostEndWithTheGammaRestored) {
    std::string whyNot;
    auto desktop = curtaintest::CurtainX11Desktop::start(&whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto log = folder / "host.log";
    fs::create_directories(settingsFile().parent_path());
    std::ofstream(settingsFile()) << "[General]\nhostPrivacyCurtainEnabled=true\n";
    auto host = HostProcess::start(hostEnvironment(desktop->name()), log);
    ASSERT_TRUE(host.has_value());
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }));
    ASSERT_TRUE(port.has_value()) << fileText(log);
    auto client = pairAndStream(desktop->name(), *port, log, &whyNot);
    ASSERT_TRUE(client) << whyNot;
    ASSERT_NO_FATAL_FAILURE(acceptLayoutUntilInputReady(*client, log));
    client->sendControl(ControlMessage::PrivacyCurtainRequest{true});
    ASSERT_TRUE(waitUntil([&] { return desktop->isBlack(); })) << fileText(log);

    // Frozen: every X call of the host (and of its curtain's guardian) now waits.
    ASSERT_EQ(kill(desktop->serverPID(), SIGSTOP), 0);
    kill(host->pid(), SIGTERM);
    bool ended = waitUntil([&] { return !host->running(); }, HostAppModel::shutdownDeadline + 10s);
    kill(desktop->serverPID(), SIGCONT);
    ASSERT_TRUE(ended) << "the host hung with its session:\n" << fileText(log);
    EXPECT_TRUE(waitUntil([&] { return desktop->isLinear(); })) << "the screens are black:\n" << fileText(log);
    // Cut short, the end says so: in the log and to whatever supervises the host.
    auto status = host->stop();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describeExit(*status), "exit status 1") << fileText(log);
    EXPECT_NE(fileText(log).find("with status 1"), std::string::npos) << fileText(log);
    client->closePeer();
}

// The host user stops a paired device's session from the tray: a tray (trayer) runs on the
// host's display, a click on the host's icon opens its menu, and "Stop Remote Session" (the
// seventh item the keyboard reaches: the menu's order) ends the session as an emergency stop.
TEST_F(HostProcessTest, StopRemoteSessionFromTheTrayMenu) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is missing: scripts/install-deps installs it";
    auto trayLog = folder / "trayer.log";
    auto tray = startTray(x->display(), trayLog);
    ASSERT_TRUE(tray.has_value()) << fileText(trayLog);

    auto log = folder / "host.log";
    auto host = HostProcess::start(hostEnvironment(x->display()), log);
    ASSERT_TRUE(host.has_value());
    std::optional<std::uint16_t> port;
    ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
        << fileText(log);
    ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
    std::string whyNot;
    auto client = pairAndStream(x->display(), *port, log, &whyNot);
    ASSERT_TRUE(client) << whyNot;

    // The icon sits at the right end of the tray on the top edge of the 640-pixel screen. Each
    // try clicks it, walks down to the item and chooses it; a menu that was not open yet takes
    // only the click.
    bool stopped = false;
    for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
        run(x->display(), "xdotool mousemove 628 16 click 1");
        std::this_thread::sleep_for(300ms);
        run(x->display(), "xdotool key Down Down Down Down Down Down Down Return");
        stopped = client->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }, 2s);
        if (!stopped) run(x->display(), "xdotool key Escape");
    }
    EXPECT_TRUE(stopped) << progress(client->record.snapshot()) << fileText(log);
    EXPECT_TRUE(host->running()) << fileText(log);
    client->closePeer();

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
}

// Another X client that holds a key combination on the root window in every CapsLock and
// NumLock variant, as a program started before the host would, and counts the presses it gets.
class KeyHolder {
public:
    KeyHolder(const std::string& name, KeySym key, unsigned modifiers) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        keycode_ = XKeysymToKeycode(display_, key);
        refusals = 0;
        auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
            if (error->error_code == BadAccess) ++refusals;
            return 0;
        });
        for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XGrabKey(display_, keycode_, modifiers | locks, DefaultRootWindow(display_), False, GrabModeAsync,
                     GrabModeAsync);
        }
        XSync(display_, False);
        XSetErrorHandler(previous);
        holds_ = refusals == 0;
    }
    ~KeyHolder() {
        if (display_) XCloseDisplay(display_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    bool holds() const { return display_ && holds_; }
    // The presses that reached this client so far.
    int presses() {
        XSync(display_, False);
        XEvent event;
        while (XCheckTypedEvent(display_, KeyPress, &event)) {
            if (event.xkey.keycode == keycode_) ++presses_;
        }
        return presses_;
    }

private:
    static inline std::atomic<int> refusals{0};
    Display* display_;
    KeyCode keycode_ = 0;
    bool holds_ = false;
    int presses_ = 0;
};

// Opens the host's tray menu with a click on its icon at the right end of the tray (trayer, on
// the top edge); false when no menu of the host's that holds the keyboard came within 3 s. The
// keyboard is tried only once the menu is on screen: a try while the menu takes the keyboard
// would take it from the menu.
bool openTrayMenu(const std::string& display) {
    auto geometry = run(display, "xdotool getdisplaygeometry");
    if (!geometry) return false;
    int width = std::stoi(*geometry);
    run(display, "xdotool mousemove " + std::to_string(width - 12) + " 16 click 1");
    return waitUntil([&] { return hostMenuShown(display); }, 3s) && keyboardHeldByAnotherProgram(display);
}

// Whether the host's menu is gone from the screen and no longer holds the keyboard, within 5 s.
bool trayMenuCloses(const std::string& display) {
    return waitUntil([&] { return !hostMenuShown(display) && !keyboardHeldByAnotherProgram(display); }, 5s);
}

// The host user presses Control+Alt+Period, the shortcut the menu names for "Stop Remote
// Session" (through XTest, as a keyboard would): the session ends as an emergency stop wherever
// the focus is, and also while the tray menu is open and holds the keyboard, every time: each
// press with the menu open gets a session of its own, and every miss is counted. The host holds
// the key while it runs, and another program can have it once the host has ended.
TEST_F(HostProcessTest, StopRemoteSessionShortcutWorksWithTheMenuClosedAndOpen) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is missing: scripts/install-deps installs it";
    auto trayLog = folder / "trayer.log";
    auto tray = startTray(x->display(), trayLog);
    ASSERT_TRUE(tray.has_value()) << fileText(trayLog);
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(signer->publicKey()), "Test tablet", signer->publicKey(), AuthorizationTier::full,
                             PairingDate::now()});
    auto log = folder / "host.log";
    std::optional<HostProcess> host;
    std::optional<std::uint16_t> port;
    ASSERT_NO_FATAL_FAILURE(startListening(log, settingsFile(), host, port));
    EXPECT_FALSE(anotherProgramCanGrabStopShortcut(x->display())) << "the host holds the key";
    auto pin = hostPin(*port, signer, log);

    // The menu closed, the focus anywhere.
    auto first = connect(*port, signer, pin);
    ASSERT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; }))
        << progress(first->record.snapshot()) << fileText(log);
    run(x->display(), "xdotool key ctrl+alt+period");
    EXPECT_TRUE(first->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }))
        << progress(first->record.snapshot()) << fileText(log);
    first->closePeer();

    // The menu open: it holds the keyboard. Each press gets a session of its own and a menu opened
    // for it with a click on the tray icon, is made once, and counts when it ends the session and
    // the menu closes. Pressed at once as a fast hand does (the menu may already be closing at
    // Alt), and with Control and Alt held before the menu opens, so that the period reaches the
    // open menu.
    struct Way {
        const char* name;
        bool modifiersFirst;
        int presses;
    };
    for (const Way& way : {Way{"at once", false, 20}, Way{"Control+Alt held first", true, 5}}) {
        int stopped = 0;
        int closed = 0;
        for (int press = 0; press < way.presses; ++press) {
            SCOPED_TRACE(std::string(way.name) + ", press " + std::to_string(press + 1));
            auto client = connect(*port, signer, pin);
            ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; }))
                << progress(client->record.snapshot()) << fileText(log);
            if (way.modifiersFirst) run(x->display(), "xdotool keydown ctrl+alt");
            bool opened = openTrayMenu(x->display());
            if (opened) run(x->display(), way.modifiersFirst ? "xdotool key period" : "xdotool key ctrl+alt+period");
            if (way.modifiersFirst) run(x->display(), "xdotool keyup ctrl+alt");
            ASSERT_TRUE(opened) << fileText(log);
            if (client->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }, 5s)) {
                ++stopped;
            }
            if (trayMenuCloses(x->display())) {
                ++closed;
            } else {
                run(x->display(), "xdotool key Escape");  // a counted miss; the next press gets a menu of its own
            }
            client->closePeer();
        }
        std::cout << "[ menu open, " << way.name << " ] " << stopped << " of " << way.presses
                  << " presses ended the session, " << closed << " closed the menu" << std::endl;
        EXPECT_EQ(stopped, way.presses) << way.name << "\n" << fileText(log);
        EXPECT_EQ(closed, way.presses) << way.name << ": the menu stayed open";
    }
    EXPECT_TRUE(host->running()) << fileText(log);

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
    expectOrderlyExit(*status, log);
    EXPECT_TRUE(anotherProgramCanGrabStopShortcut(x->display())) << "the host let go of the key";
}

// Another program holds the curtain's emergency key, the stop shortcut, both or neither before
// the host starts, on a desktop whose screens can be curtained and with a tray. A key the host
// cannot hold is never offered: a curtain without its emergency key is refused and the screens
// stay lit, the log says why, and the session goes on; a stop shortcut held elsewhere is said
// once in the log and the menu does not carry it. A key the host holds does its work: the
// curtain's key clears it and ends the session, also while the host's menu is open, and the
// stop shortcut ends the session.
TEST_F(HostProcessTest, KeysHeldByAnotherProgramAreNeverOffered) {
    if (!onPath("trayer")) GTEST_SKIP() << "trayer is missing: scripts/install-deps installs it";
    std::string whyNot;
    auto desktop = curtaintest::CurtainX11Desktop::start(&whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    const auto& display = desktop->name();
    auto trayLog = folder / "trayer.log";
    auto tray = startTray(display, trayLog);
    ASSERT_TRUE(tray.has_value()) << fileText(trayLog);
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    FilePairStore(folder / "data" / "VeltoHost" / "paired-devices.json")
        .upsert(PairedDevice{DeviceID(signer->publicKey()), "Test tablet", signer->publicKey(), AuthorizationTier::full,
                             PairingDate::now()});
    const std::string stopHeldLine = "Control+Alt+Period is held by another program";
    const std::string curtainHeldLine = "curtain refused: Control+Alt+Super+Escape";

    struct Row {
        bool curtainKeyHeld;
        bool stopShortcutHeld;
    };
    for (const Row& row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
        SCOPED_TRACE(std::string("curtain key ") + (row.curtainKeyHeld ? "held elsewhere" : "free") +
                     ", stop shortcut " + (row.stopShortcutHeld ? "held elsewhere" : "free"));
        std::optional<KeyHolder> curtainKey, stopShortcut;
        if (row.curtainKeyHeld) {
            curtainKey.emplace(display, XK_Escape, ControlMask | Mod1Mask | Mod4Mask);
            ASSERT_TRUE(curtainKey->holds());
        }
        if (row.stopShortcutHeld) {
            stopShortcut.emplace(display, XK_period, ControlMask | Mod1Mask);
            ASSERT_TRUE(stopShortcut->holds());
        }
        auto log = folder / "host.log";
        fs::remove(settingsFile());
        fs::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile()) << "[General]\nhostPrivacyCurtainEnabled=true\n";
        auto started = HostProcess::start(hostEnvironment(display), log);
        ASSERT_TRUE(started.has_value());
        std::optional<HostProcess> host(std::move(*started));
        std::optional<std::uint16_t> port;
        ASSERT_TRUE(waitUntil([&] { return (port = savedPort(settingsFile())).has_value() || !host->running(); }))
            << fileText(log);
        ASSERT_TRUE(port.has_value()) << "the host ended before it listened:\n" << fileText(log);
        // The shortcut is taken once launching finished, before the host listens.
        EXPECT_EQ(linesWith(fileText(log), stopHeldLine), row.stopShortcutHeld ? 1u : 0u) << fileText(log);
        auto pin = hostPin(*port, signer, log);

        // A streaming session ready for input asks for the curtain.
        auto client = connect(*port, signer, pin);
        ASSERT_NO_FATAL_FAILURE(acceptLayoutUntilInputReady(*client, log));
        client->sendControl(ControlMessage::PrivacyCurtainRequest{true});
        ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) {
            return !r.controlOf<ControlMessage::PrivacyCurtainState>().empty();
        })) << progress(client->record.snapshot()) << fileText(log);
        auto answer = client->record.snapshot().controlOf<ControlMessage::PrivacyCurtainState>().back().state;
        if (row.curtainKeyHeld) {
            EXPECT_EQ(answer, PrivacyCurtainState::refused) << fileText(log);
            EXPECT_TRUE(desktop->isLinear()) << "the screens stay lit";
            EXPECT_EQ(linesWith(fileText(log), curtainHeldLine), 1u) << fileText(log);
            // The press goes to the program that holds the key; the session goes on.
            ASSERT_TRUE(desktop->pressEmergencyKey());
            EXPECT_TRUE(waitUntil([&] { return curtainKey->presses() == 1; }));
            EXPECT_TRUE(desktop->isLinear()) << "the screens stay lit";
            EXPECT_FALSE(client->record.snapshot().byeReason().has_value()) << fileText(log);
        } else {
            EXPECT_EQ(answer, PrivacyCurtainState::active) << fileText(log);
            EXPECT_TRUE(waitUntil([&] { return desktop->isBlack(); })) << fileText(log);
            EXPECT_EQ(linesWith(fileText(log), curtainHeldLine), 0u) << fileText(log);
            // Pressed while the host's menu holds the keyboard, it still clears the curtain.
            ASSERT_TRUE(openTrayMenu(display)) << fileText(log);
            ASSERT_TRUE(desktop->pressEmergencyKey());
            EXPECT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }))
                << progress(client->record.snapshot()) << fileText(log);
            EXPECT_TRUE(waitUntil([&] { return desktop->isLinear(); })) << fileText(log);
            EXPECT_TRUE(trayMenuCloses(display)) << "the menu stayed open";
            client->closePeer();
            client = connect(*port, signer, pin);
            ASSERT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.framesDecoded > 0; }))
                << progress(client->record.snapshot()) << fileText(log);
        }

        // The stop shortcut, with the menu closed and then open.
        run(display, "xdotool key ctrl+alt+period");
        if (row.stopShortcutHeld) {
            EXPECT_TRUE(waitUntil([&] { return stopShortcut->presses() == 1; }));
            ASSERT_TRUE(openTrayMenu(display)) << fileText(log);
            run(display, "xdotool key ctrl+alt+period");
            // The open menu has the keyboard, and no item of it carries the key.
            EXPECT_FALSE(client->waitFor([](const TestClient::Record& r) { return r.byeReason().has_value(); }, 2s))
                << progress(client->record.snapshot()) << fileText(log);
            run(display, "xdotool key Escape");
        } else {
            EXPECT_TRUE(client->waitFor([](const TestClient::Record& r) { return r.byeReason() == "emergency_stop"; }))
                << progress(client->record.snapshot()) << fileText(log);
        }
        client->closePeer();
        EXPECT_TRUE(host->running()) << fileText(log);
        auto status = host->stop();
        ASSERT_TRUE(status.has_value()) << "the host did not stop within 20 s:\n" << fileText(log);
        expectOrderlyExit(*status, log);
        EXPECT_TRUE(desktop->isLinear());
    }
}

}  // namespace
}  // namespace velto::host::sessiontest
