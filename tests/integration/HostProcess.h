#pragma once
// The host program as a user runs it, started and stopped by its process id, and what tests
// read of it: its settings file, its log, and what a client got so far.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostSessionHarness.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"
#include "doubles/PrivateXServer.h"
#include "VeltoCore/Support/UUID.h"

extern char** environ;

namespace velto::host::sessiontest {

namespace fs = std::filesystem;

inline bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds within = deadline) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a command with DISPLAY set; gives its first output line, or none when it failed.
inline std::optional<std::string> run(const std::string& display, const std::string& command) {
    std::string line = "DISPLAY=" + display + " timeout 20 " + command + " 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buffer[256] = {};
    std::string out;
    if (fgets(buffer, sizeof buffer, pipe)) out = buffer;
    int status = pclose(pipe);
    if (status != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A program under test: the one `variable` names (the sanitizer stage of scripts/test points it
// at the AddressSanitizer build), or else this build's.
inline std::string programUnderTest(const char* variable, const char* built) {
    const char* chosen = std::getenv(variable);
    return chosen && *chosen ? chosen : built;
}

inline std::string hostProgram() { return programUnderTest("VELTO_HOST_PROGRAM", VELTO_HOST_EXECUTABLE); }

// What a sanitizer writes when it finds a fault: the first such line of `text`, if any.
inline std::optional<std::string> sanitizerReport(const std::string& text) {
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        auto at = text.find(marker);
        if (at == std::string::npos) continue;
        auto start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return text.substr(start, text.find('\n', at) - start);
    }
    return std::nullopt;
}

// A wait status in words, so that a failed check says whether the program exited or crashed.
inline std::string describeExit(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The host process, stopped by its id.
class HostProcess {
public:
    static std::optional<HostProcess> start(const std::map<std::string, std::string>& overrides, const fs::path& log,
                                            std::vector<std::string> command = {hostProgram()}) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!overrides.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) return std::nullopt;
        return HostProcess(pid);
    }
    HostProcess(HostProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}
    ~HostProcess() { stop(); }

    // Asks for the orderly shut-down, then insists after a deadline. Gives the exit status; none
    // when it had to be killed.
    std::optional<int> stop() {
        if (pid_ == 0) return status_;
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + 20s;
        while (running()) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = 0;
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    // Reaps the process once it has ended and keeps its status.
    bool running() {
        if (pid_ == 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        status_ = status;
        pid_ = 0;
        return false;
    }

private:
    explicit HostProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;

public:
    pid_t pid() const { return pid_; }

private:
    std::optional<int> status_;
};

// A tray (trayer) on `display`, 200 pixels wide at the right end of its top edge, as the tray
// tests click it; none when it did not start or its window did not appear.
inline std::optional<HostProcess> startTray(const std::string& display, const fs::path& log) {
    auto tray = HostProcess::start({{"DISPLAY", display}}, log,
                                   {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                    "200", "--height", "32", "--transparent", "false", "--SetDockType", "true"});
    if (!tray || !waitUntil([&] { return run(display, "xdotool search --class trayer").has_value(); })) {
        return std::nullopt;
    }
    return tray;
}

// What the program needs of a desktop: an X server of the test's own, and a system bus whose
// login manager says the session is unlocked (the host holds input back while it cannot tell),
// beside the session bus and sound server scripts/test starts; and folders for its settings
// and data. Fixtures derive from it, so that the program they start ends before its desktop.
struct HostDesktop {
    // Empty once the desktop stands; otherwise why this machine cannot give one.
    std::string startDesktop(const std::string& folderPrefix) {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus with a Secret Service: scripts/test starts one";
        if (!std::getenv("PULSE_SERVER")) return "no sound server: scripts/test starts one";
        if (!onPath("xdotool")) return "xdotool is missing: scripts/install-deps installs it";
        std::string whyNot;
        x = velto::testing::PrivateXServer::start(&whyNot);
        if (!x) return whyNot;
        systemBus = velto::testing::PrivateDBus::start(&whyNot);
        if (!systemBus) return whyNot;
        login = std::make_unique<velto::testing::Login1Double>(systemBus->address(), velto::testing::Login1Double::Options{});
        folder = fs::temp_directory_path() / (folderPrefix + UUID::random().uuidString());
        fs::create_directories(folder / "config");
        fs::create_directories(folder / "data");
        return {};
    }

    std::unique_ptr<velto::testing::PrivateXServer> x;
    std::unique_ptr<velto::testing::PrivateDBus> systemBus;
    std::unique_ptr<velto::testing::Login1Double> login;
    fs::path folder;
};

// The port the host saved in its settings file once it listens.
inline std::optional<std::uint16_t> savedPort(const fs::path& settings) {
    std::ifstream in(settings);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "preferredLANListeningPort=";
        if (line.rfind(key, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(key.size())));
    }
    return std::nullopt;
}

inline std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the client got so far, for failure messages.
inline std::string progress(const TestClient::Record& record) {
    std::string text = "client received:";
    for (const auto& message : record.signaling) text += std::string(" ") + toString(message.kind());
    text += ", " + std::to_string(record.control.size()) + " control messages";
    if (record.peerEnded) text += ", peer ended";
    return text + "\n";
}

}  // namespace velto::host::sessiontest
