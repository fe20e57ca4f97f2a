#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velto::transport {

// A codec as the WebRTC stack describes it: a name ("H264", "VP8", ...) and its format
// parameters, among them "profile-level-id".
struct CodecDescription {
    std::string name;
    std::map<std::string, std::string> parameters;

    friend bool operator==(const CodecDescription&, const CodecDescription&) = default;
};

// The profile-level-id put first: H.264 Constrained Baseline, level 5.2.
inline constexpr std::string_view preferredH264ProfileLevelID = "42e034";

// The stack's list with an H.264 Constrained Baseline "42e034" entry put in front, made from
// the first constrained-baseline H.264 entry of any level; the list itself follows unchanged.
// A list without such an entry comes back unchanged.
std::vector<CodecDescription> preferredScreenCodecs(const std::vector<CodecDescription>& codecs);

// The offer's Opus formats (in audio sections) set to stereo at 128 kbit/s: each Opus payload
// type's format line loses its own "stereo" and "maxaveragebitrate" and gains
// "stereo=1;maxaveragebitrate=128000"; a missing format line is added after the rtpmap line.
std::string opusStereoSDP(std::string_view sdp);

// The offer with the payload types of H.264 Constrained Baseline in packetization mode 1 moved
// to the front of every video section's format list, the others following in their order. The
// answering engine sends with the first format of the offer that it supports, so this is how
// the host's preferred codec wins over a client that lists another one first.
std::string preferredVideoFirstSDP(std::string_view sdp);

// Whether any video section of the offer lists an H.264 format.
bool offersH264Video(std::string_view sdp);

// Mandatory constraints that switch every voice-processing step off for system audio.
const std::map<std::string, std::string>& disabledAudioProcessingConstraints();

}  // namespace velto::transport
