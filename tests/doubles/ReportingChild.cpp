/*
 * Spawns a program with its descriptor 3 tied to a pipe and waits for the first line written
 * there. On success the caller owns the process and passes its id to stop once, which also reaps
 * it. On failure the pipe is closed and a process that did start has been killed and reaped.
 */
#include "doubles/ReportingChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace velto::testing {

std::optional<ReportingChild> ReportingChild::start(const std::vector<std::string>& argv, std::string* whyNot) {
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
        *whyNot = "no pipe for " + argv[0] + "'s report";
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child is gone, instead of the
    // loop waiting out its 20 seconds.
    close(pipeFDs[1]);
    if (spawned != 0) {
        close(pipeFDs[0]);
        *whyNot = argv[0] + " is not installed";
        return std::nullopt;
    }
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (report.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{pipeFDs[0], POLLIN, 0};
        // The 100 ms limit brings the loop back to the deadline check; a timeout or an interrupted
        // poll just tries again.
        if (poll(&readable, 1, 100) <= 0) continue;
        char buffer[256];
        auto got = read(pipeFDs[0], buffer, sizeof buffer);
        if (got <= 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFDs[0]);
    auto end = report.find('\n');
    // An unfinished line counts as no report, and the process may still be running.
    if (end == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        *whyNot = argv[0] + " reported nothing";
        return std::nullopt;
    }
    // Drops the line end and whatever was read after it: "99\n" becomes "99".
    report.resize(end);
    return ReportingChild{pid, report};
}

void ReportingChild::stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace velto::testing
