#include "doubles/PrivateXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace velto::testing {

std::unique_ptr<PrivateXServer> PrivateXServer::start(std::string* whyNot) {
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
        *whyNot = "no pipe for the display number";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("640x480x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-noreset"), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFDs[1]);
    if (spawned != 0) {
        close(pipeFDs[0]);
        *whyNot = "Xvfb is not installed";
        return nullptr;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{pipeFDs[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char buffer[32];
        auto got = read(pipeFDs[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFDs[0]);
    auto end = number.find('\n');
    if (end == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        *whyNot = "Xvfb did not report its display";
        return nullptr;
    }
    return std::unique_ptr<PrivateXServer>(new PrivateXServer(pid, ":" + number.substr(0, end)));
}

PrivateXServer::~PrivateXServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace velto::testing
