#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::testing {

// A service process started by a test that reports where it listens on its descriptor 3
// (dbus-daemon's --print-address, Xvfb's -displayfd). Stopped by its id, never by name.
struct ReportingChild {
    pid_t pid = 0;
    std::string report;  // the first line it wrote, without the line end

    // None when it cannot be started or reports nothing within 20 s; `whyNot` then says why.
    static std::optional<ReportingChild> start(const std::vector<std::string>& argv, std::string* whyNot);
    // Terminates and reaps the process.
    static void stop(pid_t pid);
};

}  // namespace velto::testing
