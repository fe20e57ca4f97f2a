#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "VeltoTransport/Media/RemoteFrameSink.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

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

// User and system CPU time in seconds from a /proc stat file (a process's or a thread's); none
// when it cannot be read.
inline std::optional<double> statCPU(const std::filesystem::path& statPath) {
    std::ifstream statFile(statPath);
    std::string stat;
    std::getline(statFile, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    if (values.size() < 13) return std::nullopt;
    return (std::stod(values[11]) + std::stod(values[12])) / double(sysconf(_SC_CLK_TCK));  // utime, stime
}

// CPU time of every thread of this process, by thread name, in seconds.
inline std::map<std::string, double> threadCPU() {
    std::map<std::string, double> byName;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        if (auto seconds = statCPU(task.path() / "stat")) byName[name] += *seconds;
    }
    return byName;
}

// The steady clock in nanoseconds, as drawing and decoding times are compared.
inline std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Threads only the receiving client runs; every other thread counts for the host, so the host
// figure is an upper bound.
inline bool isClientThread(const std::string& name) {
    return name.starts_with("velto-offer") || name.starts_with("DecodingQueue") ||
           name.starts_with("IncomingVideoSt") || name.starts_with("velto-playout");
}

// The value below which a share `p` of `values` lies; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// Forwards local candidates to the other side and hands the remote video track over.
inline boost::asio::awaitable<void> pump(std::shared_ptr<transport::WebRTCPeer> peer,
                                         std::weak_ptr<transport::WebRTCPeer> other,
                                         std::shared_ptr<std::promise<transport::RemoteVideoTrack>> track) {
    using transport::WebRTCPeerEvent;
    for (;;) {
        auto event = co_await peer->events().next();
        if (!event) co_return;
        if (auto candidate = event->as<WebRTCPeerEvent::LocalCandidate>()) {
            if (auto target = other.lock()) {
                try {
                    co_await target->add(candidate->candidate);
                } catch (const std::exception&) {
                }
            }
        } else if (auto remote = event->as<WebRTCPeerEvent::RemoteVideoTrack>(); remote && track) {
            track->set_value(remote->track);
            track.reset();
        }
    }
}

}  // namespace velto::bench
