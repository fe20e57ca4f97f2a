#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "modules/video_coding/codecs/h264/include/h264_globals.h"

struct x264_t;

namespace velto::transport {

// H.264 Constrained Baseline through x264 (ultrafast, zero latency), for the screen. The
// stock encoder of the engine needs about 20 ms per 1080p frame; this one 4-5 ms.
//
// Every image leaves as Annex B with its parameter sets repeated on each IDR, marked for
// playout without delay, and is kept small by a VBV of 50 to 100 ms of the target rate, so
// that a full-screen change does not become one frame the pacer spreads over many frames' time.
class X264Encoder final : public webrtc::VideoEncoder {
public:
    // The VBV buffer holds this many frame intervals of the target rate ...
    static constexpr int vbvFrames = 5;
    // ... but at least this many milliseconds of it ...
    static constexpr int vbvBufferMs = 50;
    // ... and at most this many; below 10 frames a second a frame gets at most this share of
    // the rate.
    static constexpr int maxVbvBufferMs = 100;
    // No picture is coded finer than this quantiser, at which text and pictures already look
    // as on the screen. With rate to spare the rate control would otherwise go on towards
    // lossless: full-screen video at 1080p60 took 17 Mbit/s instead of 7, and a quarter more of
    // the host's CPU, for a difference nobody sees.
    static constexpr int finestQp = 18;
    // Level 5.2, as the preferred profile-level-id "42e034" announces.
    static constexpr int levelIdc = 52;

    // The packetization mode comes from the format's "packetization-mode" ("1" or otherwise 0).
    explicit X264Encoder(const webrtc::SdpVideoFormat& format);
    ~X264Encoder() override;
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    int InitEncode(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings) override;
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
    int32_t Release() override;
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
    void SetRates(const RateControlParameters& parameters) override;
    EncoderInfo GetEncoderInfo() const override;

private:
    bool open(int width, int height);
    void applyRate(int kbps, bool force);
    void noteArrival(std::int64_t timestampUs);
    double arrivalFps() const;

    webrtc::H264PacketizationMode packetizationMode_;
    webrtc::EncodedImageCallback* callback_ = nullptr;
    x264_t* encoder_ = nullptr;
    // Settings kept between opens: a size change reopens the encoder with them.
    int cores_ = 1;
    std::size_t maxPayloadSize_ = 1200;
    bool screenshare_ = false;
    int width_ = 0;
    int height_ = 0;
    int kbps_ = 0;
    double framesPerSecond_ = 30;
    int openedFps_ = 30;
    // The arrival rate, from the frames' own timestamps: mean interval, and the rate last given
    // to x264.
    double meanIntervalUs_ = 0;
    std::optional<std::int64_t> lastArrivalUs_;
    double appliedArrivalFps_ = 30;
    bool paused_ = false;
    bool keyFramePending_ = true;
    std::int64_t pts_ = 0;
    webrtc::H264BitstreamParser parser_;
};

}  // namespace velto::transport
