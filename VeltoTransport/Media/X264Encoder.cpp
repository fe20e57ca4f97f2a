#include "VeltoTransport/Media/X264Encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <x264.h>
}

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

#include "VeltoCore/Support/Log.h"
#include "VeltoTransport/Media/ScreenFrameTrace.h"

namespace velto::transport {
namespace {

const Log& encoderLog() {
    static const Log log(logsubsystem::transport, "encoder");
    return log;
}

// Below this the stack has little to say; x264 needs some rate to work with.
constexpr int minimumKbps = 100;

// x264 gives each frame the rate divided by the frame rate it was opened with, and cannot
// change that rate later; x264's own variable-frame-rate mode would hold every frame back until
// the next one arrives. So the rate handed to x264 is scaled by the opened rate over the rate at
// which frames really arrive, measured on their own timestamps: every frame then gets the
// target's share of its own interval, at any arrival rate down to `minimumArrivalFps`.
constexpr double minimumArrivalFps = 1000.0 / X264Encoder::maxVbvBufferMs;

// The VBV holds vbvFrames frame intervals of the real rate, at least vbvBufferMs and at most
// maxVbvBufferMs, so that one frame cannot hold the pacer for long. Fewer frames leave x264's
// rate control too little room: with one to three frames it sent 70-87 % of the target on a
// screen that changes everywhere at every frame.
int vbvBufferMs(double arrivalFps) {
    const double intervalMs = X264Encoder::vbvFrames * 1000.0 / arrivalFps;
    return std::clamp(static_cast<int>(std::lround(intervalMs)), X264Encoder::vbvBufferMs, X264Encoder::maxVbvBufferMs);
}

int nominalFps(double framesPerSecond) { return std::clamp(static_cast<int>(std::lround(framesPerSecond)), 1, 240); }

void setRate(x264_param_t& p, int kbps, int openedFps, double arrivalFps) {
    arrivalFps = std::max(arrivalFps, minimumArrivalFps);
    const int scaled = std::max(1, static_cast<int>(std::lround(kbps * openedFps / arrivalFps)));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = scaled;
    p.rc.i_vbv_max_bitrate = scaled;
    p.rc.i_vbv_buffer_size = std::max(1, kbps * vbvBufferMs(arrivalFps) / 1000);
}

}  // namespace

X264Encoder::X264Encoder(const webrtc::SdpVideoFormat& format)
    : packetizationMode_(webrtc::H264PacketizationMode::SingleNalUnit) {
    auto it = format.parameters.find(cricket::kH264FmtpPacketizationMode);
    if (it != format.parameters.end() && it->second == "1") {
        packetizationMode_ = webrtc::H264PacketizationMode::NonInterleaved;
    }
}

X264Encoder::~X264Encoder() { Release(); }

int X264Encoder::InitEncode(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings) {
    if (!codecSettings || codecSettings->codecType != webrtc::kVideoCodecH264 || codecSettings->width < 2 ||
        codecSettings->height < 2 || codecSettings->maxFramerate == 0) {
        return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    Release();
    cores_ = std::clamp(settings.number_of_cores, 1, 4);
    maxPayloadSize_ = settings.max_payload_size;
    screenshare_ = codecSettings->mode == webrtc::VideoCodecMode::kScreensharing;
    kbps_ = std::max<int>(minimumKbps, static_cast<int>(codecSettings->startBitrate));
    framesPerSecond_ = codecSettings->maxFramerate;
    paused_ = false;
    if (!open(codecSettings->width, codecSettings->height)) return WEBRTC_VIDEO_CODEC_ERROR;
    return WEBRTC_VIDEO_CODEC_OK;
}

bool X264Encoder::open(int width, int height) {
    if (encoder_) {
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
    p.i_log_level = X264_LOG_ERROR;
    // 4:2:0 needs even sides; an odd last column or row is left out.
    p.i_width = width & ~1;
    p.i_height = height & ~1;
    p.i_csp = X264_CSP_I420;
    p.i_threads = cores_;
    p.b_vfr_input = 0;
    // The colours as the screen source converts them (ScreenColour.h): BT.709, limited range.
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.i_level_idc = levelIdc;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    if (packetizationMode_ == webrtc::H264PacketizationMode::SingleNalUnit) {
        // Every NAL unit must fit one packet when fragmentation is not negotiated.
        p.i_slice_max_size = static_cast<int>(maxPayloadSize_);
    }
    openedFps_ = nominalFps(framesPerSecond_);
    p.i_fps_num = static_cast<std::uint32_t>(openedFps_);
    p.i_fps_den = 1;
    appliedArrivalFps_ = arrivalFps();
    setRate(p, kbps_, openedFps_, appliedArrivalFps_);
    p.rc.i_qp_min = finestQp;
    if (x264_param_apply_profile(&p, "baseline") < 0) return false;

    encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
        encoderLog().error("x264 refused " + std::to_string(p.i_width) + "x" + std::to_string(p.i_height));
        return false;
    }
    width_ = width;
    height_ = height;
    keyFramePending_ = true;
    return true;
}

int32_t X264Encoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t X264Encoder::Release() {
    if (encoder_) {
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    return WEBRTC_VIDEO_CODEC_OK;
}

double X264Encoder::arrivalFps() const {
    return meanIntervalUs_ > 0 ? 1'000'000.0 / meanIntervalUs_ : static_cast<double>(openedFps_);
}

void X264Encoder::noteArrival(std::int64_t timestampUs) {
    if (lastArrivalUs_) {
        const auto interval = std::clamp<double>(static_cast<double>(timestampUs - *lastArrivalUs_), 1'000, 1'000'000);
        meanIntervalUs_ = meanIntervalUs_ > 0 ? 0.8 * meanIntervalUs_ + 0.2 * interval : interval;
    }
    lastArrivalUs_ = timestampUs;
    // Only a real change of the arrival rate is worth a reconfiguration.
    const double now = std::max(arrivalFps(), minimumArrivalFps);
    const double applied = std::max(appliedArrivalFps_, minimumArrivalFps);
    if (std::abs(now - applied) > 0.1 * applied) applyRate(kbps_, true);
}

void X264Encoder::applyRate(int kbps, bool force) {
    if (kbps == kbps_ && !force) return;
    kbps_ = kbps;
    if (!encoder_) return;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    appliedArrivalFps_ = arrivalFps();
    setRate(p, kbps_, openedFps_, appliedArrivalFps_);
    if (x264_encoder_reconfig(encoder_, &p) < 0) {
        encoderLog().error("x264 refused the rate " + std::to_string(kbps_) + " kbit/s");
    }
}

void X264Encoder::SetRates(const RateControlParameters& parameters) {
    const auto bps = parameters.bitrate.get_sum_bps();
    // A zero rate is the stack pausing the stream; frames are dropped until it comes back.
    paused_ = bps == 0;
    if (paused_) return;
    ScreenFrameTrace::publish(ScreenFrameTrace::Event::encoderRate, 0);
    applyRate(std::max<int>(minimumKbps, static_cast<int>(bps / 1000)), false);
}

int32_t X264Encoder::Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) {
    if (!encoder_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    ScreenFrameTrace::publish(ScreenFrameTrace::Event::encoderInput, frame.timestamp_us());
    if (frameTypes) {
        for (auto type : *frameTypes) {
            if (type == webrtc::VideoFrameType::kVideoFrameKey) keyFramePending_ = true;
        }
    }
    if (paused_) return WEBRTC_VIDEO_CODEC_OK;
    if (frame.width() != width_ || frame.height() != height_) {
        if (!open(frame.width(), frame.height())) return WEBRTC_VIDEO_CODEC_ERROR;
    }
    noteArrival(frame.timestamp_us());

    // I420 and NV12 go in as they are (x264 reads both planar layouts); anything else is
    // converted by its own buffer.
    auto buffer = frame.video_frame_buffer();
    rtc::scoped_refptr<const webrtc::VideoFrameBuffer> held = buffer;
    x264_picture_t in;
    x264_picture_init(&in);
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
        const auto* nv12 = buffer->GetNV12();
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = const_cast<std::uint8_t*>(nv12->DataY());
        in.img.i_stride[0] = nv12->StrideY();
        in.img.plane[1] = const_cast<std::uint8_t*>(nv12->DataUV());
        in.img.i_stride[1] = nv12->StrideUV();
    } else {
        rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
        if (!i420) return WEBRTC_VIDEO_CODEC_ERROR;
        held = i420;
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<std::uint8_t*>(i420->DataY());
        in.img.i_stride[0] = i420->StrideY();
        in.img.plane[1] = const_cast<std::uint8_t*>(i420->DataU());
        in.img.i_stride[1] = i420->StrideU();
        in.img.plane[2] = const_cast<std::uint8_t*>(i420->DataV());
        in.img.i_stride[2] = i420->StrideV();
    }
    in.i_type = keyFramePending_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = pts_++;

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &nalCount, &in, &out);
    if (size < 0) {
        encoderLog().error("x264 failed to encode a frame");
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    if (size == 0 || nalCount == 0) return WEBRTC_VIDEO_CODEC_OK;
    const bool key = out.b_keyframe != 0;
    if (key) keyFramePending_ = false;

    // x264 lays the NAL units of one picture out one after another, start codes included.
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(nals[0].p_payload, static_cast<std::size_t>(size)));
    image._encodedWidth = static_cast<std::uint32_t>(width_ & ~1);
    image._encodedHeight = static_cast<std::uint32_t>(height_ & ~1);
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = frame.rotation();
    image.SetColorSpace(frame.color_space());
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.content_type_ = screenshare_ ? webrtc::VideoContentType::SCREENSHARE : webrtc::VideoContentType::UNSPECIFIED;
    // Tells the receiver to render on arrival instead of holding frames in its jitter buffer.
    image.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);
    parser_.ParseBitstream(rtc::ArrayView<const std::uint8_t>(image.data(), image.size()));
    image.qp_ = parser_.GetLastSliceQp().value_or(-1);

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = packetizationMode_;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = key;

    // Told before the engine takes the image, so that the trace has it before the client shows it.
    ScreenFrameTrace::publish(ScreenFrameTrace::Event::encoderOutput, frame.timestamp_us());
    const auto result = callback_->OnEncodedImage(image, &info);
    if (result.error != webrtc::EncodedImageCallback::Result::OK) return WEBRTC_VIDEO_CODEC_ERROR;
    return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoEncoder::EncoderInfo X264Encoder::GetEncoderInfo() const {
    EncoderInfo info;
    info.implementation_name = "x264";
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    // The VBV holds the rate; the stack's frame dropper would only add gaps.
    info.has_trusted_rate_controller = true;
    info.requested_resolution_alignment = 2;
    info.supports_simulcast = false;
    info.scaling_settings = VideoEncoder::ScalingSettings::kOff;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNV12, webrtc::VideoFrameBuffer::Type::kI420};
    return info;
}

}  // namespace velto::transport
