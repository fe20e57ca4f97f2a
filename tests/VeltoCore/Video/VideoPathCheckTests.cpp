/*
 * Checks the verdict on whether video takes the expected encoding path. Each table row gives an
 * encoder sample, the capture size, a size policy and the machine's hardware encoder, if it has
 * one, and expects one status line. The remaining tests compare verdicts as values, with the order
 * and payload of their faults, and probe the downscale rule directly.
 */
#include "VeltoCore/Video/VideoPathCheck.h"

#include <gtest/gtest.h>

using namespace velto;

namespace {

// Matched as a part of the reported implementation name: "vendor hw-h264 encoder" counts as
// hardware too.
const std::optional<std::string> hardware = std::string("hw-h264");
const std::optional<std::string> noHardware;

// Ten frames by default, so the sample is judged; rows with 0 frames expect "starting" whatever
// the codec or size.
VideoPathSample sample(std::string mime, std::string implementation, std::int64_t w, std::int64_t h,
                       std::int64_t frames = 10) {
    return {std::move(mime), std::move(implementation), w, h, frames};
}

// From a client whose offer listed no H.264 at all.
VideoPathSample withoutH264Offered(VideoPathSample sample) {
    // The sample is taken by value, so the change stays in the returned copy.
    sample.peerOffersH264 = false;
    return sample;
}

}  // namespace

TEST(VideoPathCheck, Verdicts) {
    using P = VideoPathSizePolicy;
    struct Row {
        std::optional<VideoPathSample> sample;
        std::int64_t captureWidth, captureHeight;
        P policy;
        std::optional<std::string> hardwareEncoder;
        std::string line;
    };
    // Under captureSize a side may be off by one: 1919 passes for 1920, 1922 does not. Under
    // uniformDownscale both sides must shrink by the same factor, again within a pixel: 960 is
    // half of 1920, so 540 is expected and 541 passes, while 1280 wide calls for 720 and 800 is a
    // fault. The codec name is compared with its case, so "video/h264" is a fault. A zero side,
    // encoded or captured, gives "encoded size unavailable" in place of a size comparison.
    const Row rows[] = {
        {std::nullopt, 1920, 1080, P::captureSize, hardware, "Video: starting"},
        {sample("video/VP8", "", 0, 0, 0), 1920, 1080, P::captureSize, hardware, "Video: starting"},
        {sample("video/H264", "vendor hw-h264 encoder", 1920, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: H.264 hardware"},
        {sample("video/h264", "hw-h264", 1920, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT codec video/h264, not H.264"},
        {sample("video/H264", "", 1920, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT software encoder (unnamed)"},
        {sample("video/H264", "x264", 1920, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT software encoder x264"},
        // Without a hardware encoder on this machine the software encoder is the healthy path.
        // and the line names the encoder that is used.
        {sample("video/H264", "x264", 1920, 1080), 1920, 1080, P::captureSize, noHardware,
         "Video: H.264 software (x264)"},
        {sample("video/H264", "", 1920, 1080), 1920, 1080, P::captureSize, noHardware, "Video: H.264 software"},
        {sample("video/H264", "hw-h264", 1919, 1080), 1920, 1080, P::captureSize, hardware, "Video: H.264 hardware"},
        {sample("video/H264", "hw-h264", 1280, 720), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT downscaled to 1280x720"},
        {sample("video/H264", "hw-h264", 1922, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT downscaled to 1922x1080"},
        {sample("video/H264", "hw-h264", 1280, 720), 1920, 1080, P::uniformDownscale, hardware, "Video: H.264 hardware"},
        {sample("video/H264", "hw-h264", 960, 541), 1920, 1080, P::uniformDownscale, hardware, "Video: H.264 hardware"},
        {sample("video/H264", "hw-h264", 1921, 1081), 1920, 1080, P::uniformDownscale, hardware, "Video: H.264 hardware"},
        {sample("video/H264", "hw-h264", 1922, 1080), 1920, 1080, P::uniformDownscale, hardware,
         "Video: FAULT unexpected adaptive size 1922x1080"},
        {sample("video/H264", "hw-h264", 1280, 800), 1920, 1080, P::uniformDownscale, hardware,
         "Video: FAULT unexpected adaptive size 1280x800"},
        {sample("video/H264", "hw-h264", 0, 1080), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT encoded size unavailable"},
        {sample("video/H264", "hw-h264", 1920, 1080), 0, 0, P::uniformDownscale, hardware,
         "Video: FAULT encoded size unavailable"},
        {sample("video/VP8", "", 1280, 720), 1920, 1080, P::captureSize, hardware,
         "Video: FAULT codec video/VP8, not H.264, software encoder (unnamed), downscaled to 1280x720"},
        // VP8 chosen because the client offers no H.264: what it is, not a fault; its size is
        // still judged.
        {withoutH264Offered(sample("video/VP8", "libvpx", 1920, 1080)), 1920, 1080, P::uniformDownscale, hardware,
         "Video: VP8, the device offers no H.264"},
        {withoutH264Offered(sample("video/VP8", "", 1280, 720)), 1920, 1080, P::uniformDownscale, noHardware,
         "Video: VP8, the device offers no H.264"},
        {withoutH264Offered(sample("video/VP8", "libvpx", 1280, 800)), 1920, 1080, P::uniformDownscale, hardware,
         "Video: FAULT unexpected adaptive size 1280x800"},
        {withoutH264Offered(sample("video/VP8", "libvpx", 0, 0, 0)), 1920, 1080, P::uniformDownscale, hardware,
         "Video: starting"},
    };
    for (const auto& row : rows) {
        const auto verdict =
            VideoPathCheck::evaluate(row.sample, row.captureWidth, row.captureHeight, row.policy, row.hardwareEncoder);
        // Comparing the whole line also pins the wording, the order of several faults and the
        // commas between them.
        EXPECT_EQ(verdict.statusLine(), row.line);
    }
}

TEST(VideoPathCheck, FaultsComeInCheckOrderAndCompareByPayload) {
    const auto verdict =
        VideoPathCheck::evaluate(sample("video/VP8", "", 1280, 720), 1920, 1080, VideoPathSizePolicy::captureSize, hardware);
    // Faults are listed as codec, encoder, size. The empty name is kept in the payload;
    // "(unnamed)" appears only in the status line.
    EXPECT_EQ(verdict, VideoPathVerdict::faulted({VideoPathFault::notH264("video/VP8"), VideoPathFault::softwareEncoder(""),
                                                  VideoPathFault::downscaled(1280, 720)}));
    // The same numbers under another kind of fault are a different fault.
    EXPECT_NE(VideoPathFault::downscaled(1280, 720), VideoPathFault::unexpectedSize(1280, 720));
    EXPECT_NE(VideoPathFault::downscaled(1280, 720), VideoPathFault::downscaled(1280, 721));
    EXPECT_NE(verdict, VideoPathVerdict::faulted({VideoPathFault::notH264("video/VP8")}));
}

TEST(VideoPathCheck, UniformDownscaleRejectsNonPositiveAndStretchedSizes) {
    EXPECT_TRUE(VideoPathCheck::allowsUniformDownscale(1920, 1080, 1920, 1080));
    EXPECT_FALSE(VideoPathCheck::allowsUniformDownscale(1920, 1080, -1920, 1080));
    EXPECT_FALSE(VideoPathCheck::allowsUniformDownscale(1920, 0, 1920, 1080));
    // One side is equal and the other differs by a factor of two, so no single scale fits both.
    EXPECT_FALSE(VideoPathCheck::allowsUniformDownscale(1000, 1000, 2000, 1000));
}
