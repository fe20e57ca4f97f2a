/*
 * Converts captured BGRA pictures to I420 and scales them when the output size differs. One path
 * converts the whole picture each time; the converter class redoes only the 2 x 2 blocks that
 * changed. Unscaled, it brings a pooled frame up to date and hands it out; scaled, it keeps a
 * full-size I420 picture between calls, patches that and scales all of it into a pooled frame. An
 * empty buffer means failure, after which the next conversion starts from the whole picture again.
 */
#include "VeltoHost/Capture/ScreenFrameConversion.h"

#include <algorithm>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "VeltoTransport/Media/ScreenColour.h"

namespace velto::host {

using transport::PixelBuffer;

namespace {

// Scales a whole I420 picture into `frame`.
void scalePicture(const PixelBuffer& in, const PixelBuffer& frame) {
    libyuv::I420Scale(in.plane(0).data, in.plane(0).stride, in.plane(1).data, in.plane(1).stride, in.plane(2).data,
                      in.plane(2).stride, in.width(), in.height(), frame.plane(0).data, frame.plane(0).stride,
                      frame.plane(1).data, frame.plane(1).stride, frame.plane(2).data, frame.plane(2).stride,
                      frame.width(), frame.height(), libyuv::kFilterBilinear);
}

// The whole 2 x 2 blocks that `rect` touches, inside the picture. A lone last column or row of
// an odd side takes the block before it too, since a 4:2:0 view needs two of each.
PictureRect blockAligned(const PictureRect& rect, std::int32_t width, std::int32_t height) {
    const auto inside = rect.clipped(width, height);
    if (inside.isEmpty()) return {};
    // The start rounds down and the end rounds up to even: x = 5 with width 2 becomes 4 to 8.
    std::int32_t x0 = inside.x & ~1, y0 = inside.y & ~1;
    const std::int32_t x1 = std::min(width, (inside.x + inside.width + 1) & ~1);
    const std::int32_t y1 = std::min(height, (inside.y + inside.height + 1) & ~1);
    // In a picture 7 wide, a change in column 6 gives 6 to 7, one column only; x0 then moves back
    // to 4 and the area is 3 wide.
    if (x1 - x0 < 2) x0 = (x1 - 2) & ~1;
    if (y1 - y0 < 2) y0 = (y1 - 2) & ~1;
    return {x0, y0, x1 - x0, y1 - y0};
}

// The plane from byte `column` of row `row` on.
PixelBuffer::Plane at(const PixelBuffer::Plane& plane, std::int32_t column, std::int32_t row) {
    return {plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride + column, plane.stride};
}

// Converts the block-aligned `area` of `bgra` into the same place of `yuv`.
bool convertArea(const PixelBuffer& bgra, const PixelBuffer& yuv, const PictureRect& area) {
    // The area starts on even coordinates, so halving them finds the exact chroma sample. For x =
    // 4, y = 2 the source starts at byte 16 of row 2 and the chroma at column 2 of row 1. Both
    // wrapped views point into the original planes, so the conversion writes straight into `yuv`.
    const std::int32_t cx = area.x / 2, cy = area.y / 2;
    const auto source = PixelBuffer::wrap(PixelBuffer::Format::bgra, area.width, area.height,
                                          {at(bgra.plane(0), 4 * area.x, area.y), {}, {}}, nullptr);
    auto target = PixelBuffer::wrap(
        PixelBuffer::Format::i420, area.width, area.height,
        {at(yuv.plane(0), area.x, area.y), at(yuv.plane(1), cx, cy), at(yuv.plane(2), cx, cy)}, nullptr);
    return transport::convertBGRAToBT709(source, target);
}

}  // namespace

PixelBuffer convertCapturedPicture(const PixelBuffer& bgra, std::int32_t outputWidth, std::int32_t outputHeight,
                                   PixelBuffer& fullSize) {
    const std::int32_t width = bgra.width();
    const std::int32_t height = bgra.height();
    if (outputWidth == width && outputHeight == height) {
        auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, outputWidth, outputHeight);
        if (!transport::convertBGRAToBT709(bgra, frame)) return {};
        return frame;
    }
    // The caller's buffer is reused from picture to picture and replaced only when the captured
    // size changes.
    if (fullSize.width() != width || fullSize.height() != height) {
        fullSize = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    }
    if (!transport::convertBGRAToBT709(bgra, fullSize)) return {};
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, outputWidth, outputHeight);
    scalePicture(fullSize, frame);
    return frame;
}

ChangedAreaConverter::ChangedAreaConverter() = default;

ChangedAreaConverter::~ChangedAreaConverter() = default;

PixelBuffer ChangedAreaConverter::convert(const PixelBuffer& bgra, const std::vector<PictureRect>& changed,
                                          std::int32_t outputWidth, std::int32_t outputHeight) {
    const std::int32_t width = bgra.width();
    const std::int32_t height = bgra.height();
    if (bgra.format() != PixelBuffer::Format::bgra || !bgra.isReadable() || outputWidth < 2 || outputHeight < 2) {
        return {};
    }
    // The changed rectangles only help if the previous picture had the same size; otherwise
    // everything is converted anew.
    const bool samePicture = width == pictureWidth_ && height == pictureHeight_;
    pictureWidth_ = width;
    pictureHeight_ = height;
    if (!pool_ || pool_->width() != outputWidth || pool_->height() != outputHeight) {
        pool_ = std::make_unique<ScreenFramePool>(outputWidth, outputHeight);
    }
    const bool scaled = outputWidth != width || outputHeight != height;

    std::vector<PictureRect> areas;
    areas.reserve(changed.size());
    for (const auto& rect : changed) {
        const auto block = blockAligned(rect, width, height);
        if (!block.isEmpty()) areas.push_back(block);
    }

    if (!scaled) {
        // The kept picture gets no updates on this path, so it is dropped; a later scaled call
        // must rebuild it rather than patch an outdated one.
        picture_ = {};
        // The changes are marked before a frame is taken, so that the lease's stale areas include
        // them.
        if (samePicture) pool_->markChanged(areas);
        else pool_->markAllChanged();
        auto lease = pool_->take();
        bool converted = true;
        if (lease.whole) {
            converted = transport::convertBGRAToBT709(bgra, lease.frame);
        } else {
            // After the first failure the remaining areas are skipped.
            for (const auto& area : lease.stale) converted = converted && convertArea(bgra, lease.frame, area);
        }
        if (converted) return std::move(lease.frame);
        // The leased frame may be only partly updated, so no earlier content may be relied on for
        // the next one.
        pool_->markAllChanged();
        return {};
    }

    // Scaled output: the kept picture takes what changed, then the whole of it is scaled.
    bool converted = true;
    if (!samePicture || picture_.width() != width || picture_.height() != height) {
        picture_ = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
        converted = transport::convertBGRAToBT709(bgra, picture_);
    } else {
        // The kept picture holds the previous capture in full, so patching these areas makes it
        // match the current one.
        for (const auto& area : areas) converted = converted && convertArea(bgra, picture_, area);
    }
    if (!converted) {
        // Some areas may be missing from the kept picture; dropping it makes the next call convert
        // everything.
        picture_ = {};
        return {};
    }
    // Scaling overwrites the whole frame, so the lease's stale areas do not matter here and the
    // pool is not told what changed.
    auto lease = pool_->take();
    scalePicture(picture_, lease.frame);
    return std::move(lease.frame);
}

}  // namespace velto::host
