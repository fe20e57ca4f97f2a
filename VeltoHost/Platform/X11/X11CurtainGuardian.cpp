#include "VeltoHost/Platform/X11/X11CurtainGuardian.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/X11/X11Connection.h"

#ifndef VELTO_CURTAIN_GUARDIAN_BUILD_PATH
#define VELTO_CURTAIN_GUARDIAN_BUILD_PATH ""
#endif

extern char** environ;

namespace velto::host {

namespace {

constexpr char disarmByte = 'D';

// Beside the running program, else where this build put it.
std::string guardianProgram() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = self.parent_path() / X11CurtainGuardian::programName;
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    std::string built = VELTO_CURTAIN_GUARDIAN_BUILD_PATH;
    if (!built.empty() && ::access(built.c_str(), X_OK) == 0) return built;
    return {};
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A socket rather than a pipe: a guardian gone early gives EPIPE, never SIGPIPE.
        auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

volatile sig_atomic_t parentGone = 0;
void noteParentGone(int) { parentGone = 1; }

}  // namespace

std::unique_ptr<X11CurtainGuardian> X11CurtainGuardian::start(const std::string& displayName,
                                                             const std::filesystem::path& savedPath,
                                                             const GammaRamps& ramps) {
    auto program = guardianProgram();
    if (program.empty()) {
        curtainLog().error("curtain guardian program not found");
        return nullptr;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    // posix_spawn rather than fork: no fork handlers of other libraries run in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string name = programName;
    std::string savedText = savedPath.string();
    std::vector<char*> argv{name.data(), const_cast<char*>(displayName.c_str()), savedText.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        curtainLog().error("curtain guardian not started");
        return nullptr;
    }
    ::close(fds[0]);
    auto guardian = std::unique_ptr<X11CurtainGuardian>(new X11CurtainGuardian(pid, fds[1]));
    // A guardian that died at once makes the write fail: then no curtain goes up.
    auto record = X11GammaRamps::encode(ramps);
    if (!writeAll(fds[1], record.data(), record.size())) return nullptr;
    return guardian;
}

X11CurtainGuardian::~X11CurtainGuardian() { finish(true); }

void X11CurtainGuardian::handOver() { finish(false); }

void X11CurtainGuardian::finish(bool disarm) {
    if (channel_ < 0) return;
    if (disarm) {
        std::uint8_t byte = disarmByte;
        writeAll(channel_, &byte, 1);
    }
    ::close(channel_);
    channel_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

int X11CurtainGuardian::run(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string displayName = argv[1];
    const std::filesystem::path savedPath = argv[2];
    // The host's death reaches the guardian as SIGTERM too (the setting survives exec); its
    // end of the socket closing says the same.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action {};
    action.sa_handler = noteParentGone;  // no SA_RESTART: the read below returns
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    
    Bytes received;
    std::uint8_t buffer[4096];
    bool disarmed = false;
    while (!parentGone) {
        auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.insert(received.end(), buffer, buffer + n);
        auto ramps = X11GammaRamps::decode(Bytes(received.begin(), received.end() - (received.back() == disarmByte)));
        if (ramps && received.back() == disarmByte) {
            disarmed = true;
            break;
        }
    }
    if (disarmed) return 0;
    // The host is gone with the curtain up: the saved ramps go back.
    auto ramps = X11GammaRamps::decode(received);
    if (!ramps) return 0;
    auto connection = X11Connection::open(displayName);
    if (!connection) return 1;
    connection->trapErrors([&] { X11GammaRamps::write(connection->display(), *ramps); });
    std::error_code error;
    std::filesystem::remove(savedPath, error);
    return 0;
}

}  // namespace velto::host
