/*
 * Checks three kinds of codec preference on hand-written input: the order of codec descriptions
 * for screen video, the rewriting of SDP offers, and a map of audio constraints. The functions
 * under test take a list or an SDP string and return the answer, so the tests share no state and
 * can run in any order. Lists and SDP texts are compared whole, so a change in entry order, line
 * endings or untouched lines fails as surely as a wrong codec.
 */
#include "VeltoTransport/Peer/CodecPreference.h"

#include <gtest/gtest.h>

using namespace velto::transport;

namespace {

// Both parameters are part of the comparison, so two entries with the same profile but different
// packetization modes count as different codecs.
CodecDescription h264(std::string profile, std::string mode = "1") {
    return {"H264", {{"profile-level-id", std::move(profile)}, {"packetization-mode", std::move(mode)}}};
}

}  // namespace

TEST(CodecPreference, ConstrainedBaselineLevel52GoesFirst) {
    const CodecDescription vp8{"VP8", {}};
    const std::vector<CodecDescription> stock = {vp8, h264("640c1f"), h264("42e01f"), h264("42e01f", "0")};
    auto expected = stock;
    // The new entry is an addition: both 42e01f entries stay where they were, behind it. The last
    // byte of 42e034 is hex 34, decimal 52, which stands for level 5.2.
    expected.insert(expected.begin(), h264("42e034"));
    EXPECT_EQ(preferredScreenCodecs(stock), expected);

    // The profile is matched whatever the case of its hex digits, while the added entry is in
    // lower case. A size of 2 shows that the entry found was kept, not replaced.
    const std::vector<CodecDescription> upper = {h264("42E01F")};
    EXPECT_EQ(preferredScreenCodecs(upper).front(), h264("42e034"));
    EXPECT_EQ(preferredScreenCodecs(upper).size(), 2u);

    // Nothing here leads to an added entry: a lower-case name without a packetization mode,
    // another codec, another H.264 profile, and H264 without parameters. The list must then come
    // back unchanged, not with a guessed entry in front.
    const std::vector<CodecDescription> none = {{"h264", {{"profile-level-id", "42e01f"}}}, vp8, h264("640c1f"),
                                                {"H264", {}}};
    EXPECT_EQ(preferredScreenCodecs(none), none);
}

TEST(CodecPreference, OpusStereoRewrite) {
    struct Row {
        const char* name;
        std::string offer;
        std::string expected;
    };
    // Parameters are split at semicolons. In the second row "stereo=0" and "
    // MaxAverageBitrate=64000" are dropped, the empty piece between the two semicolons stays, and
    // the new values go to the end, which gives ";useinbandfec=1;stereo=1;...". An added line
    // follows the offer's own line breaks: if the rtpmap line ends the text without one, the break
    // goes before the new line and none follows it.
    const Row rows[] = {
        {"existing format line keeps its other parameters",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;maxaveragebitrate=128000\r\n"},
        {"own stereo and bitrate values are replaced, whatever their spelling",
         "m=audio 9 RTP 111\na=rtpmap:111 OPUS/48000/2\na=fmtp:111 stereo=0; MaxAverageBitrate=64000;;useinbandfec=1",
         "m=audio 9 RTP 111\na=rtpmap:111 OPUS/48000/2\na=fmtp:111 ;useinbandfec=1;stereo=1;maxaveragebitrate=128000"},
        {"a missing format line is added after the rtpmap line",
         "m=audio 9 RTP 111 0\na=rtpmap:111 opus/48000/2\na=rtpmap:0 PCMU/8000\n",
         "m=audio 9 RTP 111 0\na=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1;maxaveragebitrate=128000\n"
         "a=rtpmap:0 PCMU/8000\n"},
        {"a format line before its rtpmap line is not found",
         "m=audio 9 RTP 111\na=fmtp:111 minptime=10\na=rtpmap:111 opus/48000/2",
         "m=audio 9 RTP 111\na=fmtp:111 minptime=10\na=rtpmap:111 opus/48000/2\n"
         "a=fmtp:111 stereo=1;maxaveragebitrate=128000"},
        {"the format line of the next section is not this one's",
         "m=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\nm=audio 9 RTP 111\na=fmtp:111 x=1",
         "m=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1;maxaveragebitrate=128000\n"
         "m=audio 9 RTP 111\na=fmtp:111 x=1"},
        {"two audio sections are both rewritten",
         "m=audio 1 RTP 111\na=rtpmap:111 opus/48000/2\nm=audio 2 RTP 109\na=rtpmap:109 opus/48000/2\na=fmtp:109 a=b",
         "m=audio 1 RTP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1;maxaveragebitrate=128000\n"
         "m=audio 2 RTP 109\na=rtpmap:109 opus/48000/2\na=fmtp:109 a=b;stereo=1;maxaveragebitrate=128000"},
        {"opus outside an audio section is left alone",
         "m=video 9 RTP 111\na=rtpmap:111 opus/48000/2\n", "m=video 9 RTP 111\na=rtpmap:111 opus/48000/2\n"},
        {"no opus at all", "v=0\r\nm=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\n",
         "v=0\r\nm=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(opusStereoSDP(row.offer), row.expected) << row.name;
}

TEST(CodecPreference, AudioProcessingIsSwitchedOff) {
    const auto& constraints = disabledAudioProcessingConstraints();
    EXPECT_EQ(constraints.size(), 7u);
    for (const auto& [key, value] : constraints) EXPECT_EQ(value, "false") << key;
    EXPECT_TRUE(constraints.count("googTypingNoiseDetection"));
    // Equal addresses mean that both calls return the same object, so a caller may keep the
    // reference instead of copying the map.
    EXPECT_EQ(&constraints, &disabledAudioProcessingConstraints());
}

TEST(CodecPreference, WhetherTheOfferListsH264ForVideo) {
    struct Row {
        const char* name;
        std::string offer;
        bool offers;
    };
    // The codec name is compared without regard to case, and the section decides as well: an H264
    // rtpmap line under m=audio does not make the answer true.
    const std::vector<Row> rows{
        {"H.264 among others", "m=video 9 RTP 96 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n", true},
        {"lower-case name", "m=video 9 RTP 104\na=rtpmap:104 h264/90000\n", true},
        {"VP8 and VP9 only", "m=video 9 RTP 96 98\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 VP9/90000\r\n", false},
        {"H.264 named only outside a video section",
         "m=audio 9 RTP 111\r\na=rtpmap:111 H264/90000\r\nm=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n", false},
        {"no video section", "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n", false},
    };
    for (const auto& row : rows) EXPECT_EQ(offersH264Video(row.offer), row.offers) << row.name;
}

TEST(CodecPreference, ConstrainedBaselineInModeOneLeadsTheOffersVideoFormats) {
    struct Row {
        const char* name;
        std::string offer;
        std::string expected;
    };
    // Format 104 alone meets both conditions, despite its lower-case codec name, the space before
    // packetization-mode and the upper-case profile. Format 102 has the right profile but mode 0,
    // and 106 has mode 1 but another profile.
    const std::string formats =
        "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
        "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
        "a=rtpmap:104 h264/90000\r\na=fmtp:104 level-asymmetry-allowed=1; packetization-mode=1;profile-level-id=42E034\r\n"
        "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=4d001f\r\n";
    // Only the payload numbers on the m=video line move, here from 96 97 102 104 106 to 104 96 97
    // 102 106; the attribute lines keep their places. A format line without packetization-mode
    // does not qualify. In the last row 104 is listed in the first section but described in the
    // second, so neither section has a format to move.
    const std::vector<Row> rows{
        {"constrained baseline in mode 1 goes first, the rest keep their order",
         "v=0\r\nm=audio 9 RTP 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 102 104 106\r\n" + formats,
         "v=0\r\nm=audio 9 RTP 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 104 96 97 102 106\r\n" + formats},
        {"without such an entry nothing moves",
         "m=video 9 RTP 96 102\na=rtpmap:96 VP8/90000\na=rtpmap:102 H264/90000\na=fmtp:102 profile-level-id=42e01f\n",
         "m=video 9 RTP 96 102\na=rtpmap:96 VP8/90000\na=rtpmap:102 H264/90000\na=fmtp:102 profile-level-id=42e01f\n"},
        {"a format of another section does not count",
         "m=video 9 RTP 96 104\na=rtpmap:96 VP8/90000\nm=video 9 RTP 96\na=rtpmap:104 H264/90000\n"
         "a=fmtp:104 packetization-mode=1;profile-level-id=42e034",
         "m=video 9 RTP 96 104\na=rtpmap:96 VP8/90000\nm=video 9 RTP 96\na=rtpmap:104 H264/90000\n"
         "a=fmtp:104 packetization-mode=1;profile-level-id=42e034"},
    };
    for (const auto& row : rows) EXPECT_EQ(preferredVideoFirstSDP(row.offer), row.expected) << row.name;
}
