#include "doubles/PrivateDBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace velto::testing {

std::unique_ptr<PrivateDBus> PrivateDBus::start(std::string* whyNot) {
    char pattern[] = "/tmp/velto-bus.XXXXXX";
    if (!mkdtemp(pattern)) {
        *whyNot = "no temporary folder for a private bus";
        return nullptr;
    }
    std::string folder = pattern;
    std::string config = folder + "/bus.conf";
    {
        std::ofstream out(config);
        out << "<busconfig><type>session</type><listen>unix:path=" << folder << "/socket</listen>"
            << "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/></policy></busconfig>";
    }
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
        *whyNot = "no pipe for the bus address";
        std::filesystem::remove_all(folder);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string configArgument = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), configArgument.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=3"), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFDs[1]);
    if (spawned != 0) {
        close(pipeFDs[0]);
        *whyNot = "dbus-daemon is not installed";
        std::filesystem::remove_all(folder);
        return nullptr;
    }
    std::string address;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{pipeFDs[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char buffer[256];
        auto got = read(pipeFDs[0], buffer, sizeof buffer);
        if (got <= 0) break;
        address.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFDs[0]);
    auto end = address.find('\n');
    if (end == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(folder);
        *whyNot = "dbus-daemon did not report its address";
        return nullptr;
    }
    address.resize(end);
    return std::unique_ptr<PrivateDBus>(new PrivateDBus(pid, folder, address));
}

PrivateDBus::~PrivateDBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velto::testing
