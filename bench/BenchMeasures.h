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
#include <variant>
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

// A number of a statistics entry; 0 when missing.
inline double numberOf(const transport::PeerStatisticsEntry& entry, const char* key) {
    auto it = entry.values.find(key);
    auto* value = it == entry.values.end() ? nullptr : std::get_if<double>(&it->second);
    return value ? *value : 0.0;
}

// The video entry of this type ("outbound-rtp" or "inbound-rtp"), if any.
inline const transport::PeerStatisticsEntry* videoEntry(const transport::PeerStatisticsReport& report, const char* type) {
    for (const auto& [id, entry] : report) {
        if (entry.type != type) continue;
        auto it = entry.values.find("kind");
        auto* kind = it == entry.values.end() ? nullptr : std::get_if<std::string>(&it->second);
        if (kind && *kind == "video") return &entry;
    }
    return nullptr;
}

// The host's outbound video: bytes sent so far, the encoder's target rate, the time its
// packets waited in the host's send queue, and the frames encoded with the time spent on them
// (from a frame's hand-over to the encoder until its image came out).
struct Outbound {
    double bytesSent = 0;
    double targetBitrate = 0;
    double packetsSent = 0;
    double packetSendDelay = 0;
    double framesEncoded = 0;
    double encodeTime = 0;
};

inline Outbound outbound(const transport::PeerStatisticsReport& report) {
    const auto* entry = videoEntry(report, "outbound-rtp");
    if (!entry) return {};
    return {numberOf(*entry, "bytesSent"),     numberOf(*entry, "targetBitrate"),
            numberOf(*entry, "packetsSent"),   numberOf(*entry, "totalPacketSendDelay"),
            numberOf(*entry, "framesEncoded"), numberOf(*entry, "totalEncodeTime")};
}

// What the host sent over a measured window, against the encoder's target sampled during it.
struct SendingFigures {
    Outbound before;
    double targetSum = 0;
    int targetSamples = 0;

    // A sample of the target while the window runs.
    void sample(const Outbound& now) {
        targetSum += now.targetBitrate;
        ++targetSamples;
    }
    // Sets sent_mbps, target_mbps, sent_share_of_target, send_delay_ms_per_packet and
    // encode_ms_per_frame.
    template <class Counters>
    void report(Counters& counters, const Outbound& after, double elapsedSeconds) const {
        const double sentBps = (after.bytesSent - before.bytesSent) * 8 / elapsedSeconds;
        const double targetBps = targetSamples ? targetSum / targetSamples : 0;
        counters["sent_mbps"] = sentBps / 1e6;
        counters["target_mbps"] = targetBps / 1e6;
        counters["sent_share_of_target"] = targetBps > 0 ? sentBps / targetBps : 0;
        const double packets = after.packetsSent - before.packetsSent;
        counters["send_delay_ms_per_packet"] =
            packets > 0 ? (after.packetSendDelay - before.packetSendDelay) * 1000 / packets : 0;
        const double frames = after.framesEncoded - before.framesEncoded;
        counters["encode_ms_per_frame"] = frames > 0 ? (after.encodeTime - before.encodeTime) * 1000 / frames : 0;
    }
};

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
