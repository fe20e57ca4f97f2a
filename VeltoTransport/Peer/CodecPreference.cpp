/*
 * Puts H.264 Constrained Baseline first in codec lists and SDP, asks for stereo Opus, and tells
 * whether a description offers H.264 video. The SDP functions share one path: the text is split
 * into lines, "m=" lines mark where each media section starts, the lines of interest are edited or
 * read, and the rewriting functions join the result with the separator they split on. Nothing is
 * kept between calls, so the functions can be used in any order. Text that gives nothing to change
 * comes back as it was.
 */
#include "VeltoTransport/Peer/CodecPreference.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>

namespace velto::transport {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Keeps empty pieces, so n separators give n + 1 pieces and join with the same separator restores
// the text exactly. "a\r\nb\r\n" becomes "a", "b" and "", and the last, empty piece is what
// preserves the closing line break.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// The parameter's key: trimmed of surrounding spaces and tabs, cut before its first "=",
// lower-cased.
std::string parameterKey(std::string_view parameter) {
    const auto first = parameter.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    parameter = parameter.substr(first, parameter.find_last_not_of(" \t") - first + 1);
    return lowercased(parameter.substr(0, parameter.find('=')));
}

constexpr std::string_view stereoParameters = "stereo=1;maxaveragebitrate=128000";

}  // namespace

// Takes the first H264 entry whose profile-level-id starts with 42e0, copies it with the preferred
// level, and puts the copy in front. The list given stays complete behind it, the matched entry
// included, so the other codecs remain available as fallbacks. Without a match the list is
// returned unchanged.
std::vector<CodecDescription> preferredScreenCodecs(const std::vector<CodecDescription>& codecs) {
    for (const auto& codec : codecs) {
        if (codec.name != "H264") continue;
        const auto found = codec.parameters.find("profile-level-id");
        const std::string profile = found == codec.parameters.end() ? std::string() : lowercased(found->second);
        if (!startsWith(profile, "42e0")) continue;
        CodecDescription preferred{"H264", codec.parameters};
        preferred.parameters["profile-level-id"] = std::string(preferredH264ProfileLevelID);
        std::vector<CodecDescription> result{std::move(preferred)};
        result.insert(result.end(), codecs.begin(), codecs.end());
        return result;
    }
    return codecs;
}

std::string opusStereoSDP(std::string_view sdp) {
    // A single CRLF anywhere selects CRLF for the whole text; otherwise lines are split at bare
    // line feeds.
    const std::string_view separator = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    auto lines = split(sdp, separator);

    struct OpusLine {
        std::size_t index;
        std::string payloadType;
    };
    std::vector<OpusLine> opusLines;
    bool inAudio = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (startsWith(line, "m=")) {
            inAudio = startsWith(line, "m=audio ");
            continue;
        }
        // The rtpmap is compared in lower case because encoding names are case-insensitive; the
        // payload type is cut from the line itself.
        if (inAudio && startsWith(line, "a=rtpmap:") && endsWith(lowercased(line), " opus/48000/2")) {
            const auto rest = std::string_view(line).substr(std::string_view("a=rtpmap:").size());
            opusLines.push_back({i, std::string(rest.substr(0, rest.find(' ')))});
        }
    }

    // From the last to the first, so an inserted line does not move those still to come.
    for (auto it = opusLines.rbegin(); it != opusLines.rend(); ++it) {
        // The search stops at the next "m=" line, since another section may use the same payload
        // type for something else.
        std::size_t sectionEnd = lines.size();
        for (std::size_t j = it->index + 1; j < lines.size(); ++j) {
            if (startsWith(lines[j], "m=")) {
                sectionEnd = j;
                break;
            }
        }
        // The trailing space keeps payload type 11 from matching the line of 111.
        const std::string prefix = "a=fmtp:" + it->payloadType + " ";
        std::optional<std::size_t> formatLine;
        for (std::size_t j = it->index + 1; j < sectionEnd; ++j) {
            if (startsWith(lines[j], prefix)) {
                formatLine = j;
                break;
            }
        }
        if (!formatLine) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(it->index) + 1, prefix + std::string(stereoParameters));
            continue;
        }
        std::vector<std::string> kept;
        // Old values of both keys are dropped before the new ones are appended, so neither appears
        // twice. "minptime=10;stereo=0" becomes "minptime=10;stereo=1;maxaveragebitrate=128000".
        for (auto& parameter : split(std::string_view(lines[*formatLine]).substr(prefix.size()), ";")) {
            const auto key = parameterKey(parameter);
            if (key != "stereo" && key != "maxaveragebitrate") kept.push_back(std::move(parameter));
        }
        kept.emplace_back("stereo=1");
        kept.emplace_back("maxaveragebitrate=128000");
        lines[*formatLine] = prefix + join(kept, ";");
    }
    return join(lines, separator);
}

std::string preferredVideoFirstSDP(std::string_view sdp) {
    const std::string_view separator = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    auto lines = split(sdp, separator);
    std::size_t section = 0;
    while (section < lines.size()) {
        // Starting one past the section guarantees progress. The first pass covers the session
        // lines before any "m=" line, which are left alone.
        std::size_t end = section + 1;
        while (end < lines.size() && !startsWith(lines[end], "m=")) ++end;
        if (startsWith(lines[section], "m=video ")) {
            // Payload types of H.264 entries, and the format parameters of each.
            std::map<std::string, bool> h264;
            std::map<std::string, std::map<std::string, std::string>> parameters;
            for (std::size_t i = section + 1; i < end; ++i) {
                std::string_view line = lines[i];
                if (startsWith(line, "a=rtpmap:")) {
                    const auto rest = line.substr(9);
                    const auto space = rest.find(' ');
                    if (space != std::string_view::npos && startsWith(lowercased(rest.substr(space + 1)), "h264/")) {
                        h264[std::string(rest.substr(0, space))] = true;
                    }
                } else if (startsWith(line, "a=fmtp:")) {
                    const auto rest = line.substr(7);
                    const auto space = rest.find(' ');
                    if (space == std::string_view::npos) continue;
                    auto& values = parameters[std::string(rest.substr(0, space))];
                    for (const auto& parameter : split(rest.substr(space + 1), ";")) {
                        const auto equals = parameter.find('=');
                        if (equals == std::string::npos) continue;
                        auto value = parameter.substr(equals + 1);
                        // A value of nothing but blanks makes the search return npos, and erase
                        // then empties the string.
                        value.erase(0, value.find_first_not_of(" \t"));
                        values[parameterKey(parameter)] = lowercased(value);
                    }
                }
            }
            // Runs only after the whole section has been read, so rtpmap and fmtp lines may come
            // in either order. A payload type without an fmtp line gets an empty map and is not
            // preferred.
            auto preferred = [&](const std::string& payloadType) {
                if (!h264.contains(payloadType)) return false;
                const auto& values = parameters[payloadType];
                auto profile = values.find("profile-level-id");
                auto mode = values.find("packetization-mode");
                return profile != values.end() && startsWith(profile->second, "42e0") && mode != values.end() &&
                       mode->second == "1";
            };
            auto tokens = split(lines[section], " ");
            // The first three tokens are the media type, port and protocol, and must stay in
            // place; payload types start at the fourth. The stable partition keeps the order
            // within both groups: with 102 preferred, "96 102 97" becomes "102 96 97".
            if (tokens.size() > 3) {
                std::stable_partition(tokens.begin() + 3, tokens.end(), preferred);
                lines[section] = join(tokens, " ");
            }
        }
        section = end;
    }
    return join(lines, separator);
}

// One H.264 rtpmap inside a video section is enough, whatever its profile or packetization mode.
bool offersH264Video(std::string_view sdp) {
    const std::string_view separator = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    bool inVideo = false;
    for (const auto& line : split(sdp, separator)) {
        // Each "m=" line sets the flag anew, so a later audio section ends the video one.
        if (startsWith(line, "m=")) inVideo = startsWith(line, "m=video ");
        if (!inVideo || !startsWith(line, "a=rtpmap:")) continue;
        const auto space = line.find(' ');
        if (space != std::string::npos && startsWith(lowercased(line.substr(space + 1)), "h264/")) return true;
    }
    return false;
}

const std::map<std::string, std::string>& disabledAudioProcessingConstraints() {
    // Built once, on the first call, and shared by later calls; the returned reference stays valid
    // until the program's static objects are destroyed.
    static const std::map<std::string, std::string> constraints = {
        {"echoCancellation", "false"},      {"googEchoCancellation", "false"}, {"googAutoGainControl", "false"},
        {"googNoiseSuppression", "false"},  {"googHighpassFilter", "false"},   {"googTypingNoiseDetection", "false"},
        {"googAudioMirroring", "false"},
    };
    return constraints;
}

}  // namespace velto::transport
