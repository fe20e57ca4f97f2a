/*
 * Wraps an engine video frame and reads it in the three ways the callers need: plain properties, a
 * borrowed view of the luma plane, and a conversion to 32-bit pixels. Each method goes through the
 * shared, constant engine frame and changes nothing in it. The colour description carried by the
 * frame picks the conversion constants, with BT.709 standing in where it names no matrix handled
 * here.
 */
#include "VeltoTransport/Video/DecodedFrame.h"

#include <libyuv/convert_argb.h>

#include "api/video/color_space.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"

#include "VeltoTransport/Video/DecodedFrameEngine.h"

namespace velto::transport {
namespace {

// Range and matrix are decided separately: a frame without a colour space gives limited range and
// the default case, kYuvH709Constants, while one that is full range but has an unspecified matrix
// gives kYuvF709Constants.
const libyuv::YuvConstants& yuvConstants(const absl::optional<webrtc::ColorSpace>& space) {
    using M = webrtc::ColorSpace::MatrixID;
    const bool full = space && space->range() == webrtc::ColorSpace::RangeID::kFull;
    const M matrix = space ? space->matrix() : M::kUnspecified;
    switch (matrix) {
    case M::kSMPTE170M:
    case M::kBT470BG: return full ? libyuv::kYuvJPEGConstants : libyuv::kYuvI601Constants;
    case M::kBT2020_NCL: return full ? libyuv::kYuvV2020Constants : libyuv::kYuv2020Constants;
    default: return full ? libyuv::kYuvF709Constants : libyuv::kYuvH709Constants;
    }
}

}  // namespace

DecodedFrame::DecodedFrame(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}

std::int64_t DecodedFrame::width() const { return engine_->frame.width(); }
std::int64_t DecodedFrame::height() const { return engine_->frame.height(); }
std::int32_t DecodedFrame::rotationDegrees() const { return static_cast<std::int32_t>(engine_->frame.rotation()); }
// The engine counts in microseconds, so 5 becomes 5000.
std::int64_t DecodedFrame::timestampNs() const { return engine_->frame.timestamp_us() * 1000; }

std::optional<int> DecodedFrame::colourMatrix() const {
    const auto& space = engine_->frame.color_space();
    // An unspecified matrix counts as no answer here, although toBGRA still converts such a frame
    // as BT.709.
    if (!space || space->matrix() == webrtc::ColorSpace::MatrixID::kUnspecified) return std::nullopt;
    return static_cast<int>(space->matrix());
}

bool DecodedFrame::fullRange() const {
    const auto& space = engine_->frame.color_space();
    return space && space->range() == webrtc::ColorSpace::RangeID::kFull;
}

DecodedFrameView DecodedFrame::view() const {
    DecodedFrameView view;
    view.width = width();
    view.height = height();
    view.rotationDegrees = rotationDegrees();
    view.timestampNs = timestampNs();
    const auto& buffer = engine_->frame.video_frame_buffer();
    // Other buffer kinds, NV12 included, leave the variant at OtherBuffer, from which makeEvidence
    // takes no samples. The luma pointer is borrowed from the frame's buffer, so the view must not
    // be used after the last copy of this frame is gone.
    if (buffer && buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
        const auto* i420 = buffer->GetI420();
        view.buffer = DecodedFrameView::I420Buffer{i420->DataY(), i420->StrideY()};
    }
    return view;
}

bool DecodedFrame::toBGRA(std::uint8_t* destination, std::int64_t stride) const {
    const auto& buffer = engine_->frame.video_frame_buffer();
    if (!buffer || !destination) return false;
    const auto& constants = yuvConstants(engine_->frame.color_space());
    const int w = buffer->width();
    const int h = buffer->height();
    const int dstStride = static_cast<int>(stride);
    // NV12 planes go straight to libyuv, which saves the intermediate I420 picture that the path
    // below may need.
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNV12) {
        const auto* nv12 = buffer->GetNV12();
        return libyuv::NV12ToARGBMatrix(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), destination,
                                        dstStride, &constants, w, h) == 0;
    }
    // The returned reference stays in a local so that its planes live until the conversion has
    // finished.
    auto i420 = buffer->ToI420();
    if (!i420) return false;
    return libyuv::I420ToARGBMatrix(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                                    i420->StrideV(), destination, dstStride, &constants, w, h) == 0;
}

}  // namespace velto::transport
