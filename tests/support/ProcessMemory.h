#pragma once
// A process's resident memory as the kernel counts it (/proc/<pid>/status), and its peak since
// the peak was last reset (writing "5" to /proc/<pid>/clear_refs), so that a test can tell what
// one piece of work cost at most.

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace velto::testing {

namespace processmemory {

inline std::string statusPath(std::optional<pid_t> pid) {
    return "/proc/" + (pid ? std::to_string(*pid) : std::string("self")) + "/";
}

// A "VmRSS"- or "VmHWM"-like line of the status file, in KiB.
inline std::optional<std::size_t> kibibytes(const std::string& field, std::optional<pid_t> pid = std::nullopt) {
    std::ifstream status(statusPath(pid) + "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1)));
    }
    return std::nullopt;
}

inline std::optional<std::size_t> residentKiB(std::optional<pid_t> pid = std::nullopt) { return kibibytes("VmRSS", pid); }
inline std::optional<std::size_t> peakKiB(std::optional<pid_t> pid = std::nullopt) { return kibibytes("VmHWM", pid); }

// Sets the peak back to what is resident now; false when the kernel does not allow it.
inline bool resetPeak(std::optional<pid_t> pid = std::nullopt) {
    std::ofstream clear(statusPath(pid) + "clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// An AddressSanitizer build keeps freed memory in quarantine instead of using it again, so its
// resident memory grows with every allocation and says nothing of what a piece of work holds.
inline bool quarantinesFreedMemory(std::optional<pid_t> pid = std::nullopt) {
    std::ifstream maps(statusPath(pid) + "maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libasan") != std::string::npos) return true;
    }
    return false;
}

}  // namespace processmemory

}  // namespace velto::testing
