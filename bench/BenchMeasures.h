#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VeltoTransport/Media/RemoteFrameSink.h"

namespace velto::bench {

// The number drawn into a frame's top-left corner as `bits` blocks of `block` pixels, bright
// for a one, read back from the decoded luma.
inline int readMarker(const transport::DecodedI420Frame& frame, int bits, int block) {
    int marker = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const int x = bit * block + block / 2;
        if (frame.dataY[(block / 2) * frame.strideY + x] > 128) marker |= 1 << bit;
    }
    return marker;
}

// CPU time of every thread of this process, by thread name, in seconds.
inline std::map<std::string, double> threadCPU() {
    std::map<std::string, double> byName;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::ifstream statFile(task.path() / "stat");
        std::string name, stat;
        std::getline(commFile, name);
        std::getline(statFile, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field) values.push_back(field);
        if (values.size() < 13) continue;
        byName[name] += (std::stod(values[11]) + std::stod(values[12])) / tick;  // utime, stime
    }
    return byName;
}

}  // namespace velto::bench
