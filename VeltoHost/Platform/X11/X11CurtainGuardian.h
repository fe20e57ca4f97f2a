#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

#include "VeltoHost/Platform/X11/X11GammaRamps.h"

namespace velto::host {

// A small process that holds the ramps a curtain saved and puts them back when the host dies
// while the curtain is up (however it dies: the pipe it reads from ends, or the kernel tells it
// that its parent is gone), so a crash never leaves the local screens black.
class X11CurtainGuardian {
public:
    static constexpr const char* programName = "morrowglint-curtain-guardian";

    // Starts a guardian for these ramps on that display; none when it cannot be started.
    static std::unique_ptr<X11CurtainGuardian> start(const std::string& displayName, const std::filesystem::path& savedPath,
                                                     const GammaRamps& ramps);
    // Tells the guardian the host restored the ramps itself and waits for it to leave.
    ~X11CurtainGuardian();
    X11CurtainGuardian(const X11CurtainGuardian&) = delete;
    X11CurtainGuardian& operator=(const X11CurtainGuardian&) = delete;

    pid_t pid() const { return pid_; }
    // Leaves the ramps to the guardian, as if the host had died, and waits for it to finish.
    void handOver();

    // The guardian's own program: argv is {name, display, saved path}; the ramps arrive on
    // standard input, followed by one 'D' when the host restored them itself.
    static int run(int argc, char** argv);

private:
    X11CurtainGuardian(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
    pid_t pid_;
    int channel_;
    void finish(bool disarm);
};

}  // namespace velto::host
