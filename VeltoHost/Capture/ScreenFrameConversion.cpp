#include "VeltoHost/Capture/ScreenFrameConversion.h"

#include <algorithm>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "VeltoTransport/Media/ScreenColour.h"

namespace velto::host {

using transport::PixelBuffer;

namespace {

// A new I420 frame of the output size from a whole I420 picture.
PixelBuffer copyOrScale(const PixelBuffer& picture, std::int32_t outputWidth, std::int32_t outputHeight) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, outputWidth, outputHeight);
    const auto& in = picture;
    if (outputWidth == picture.width() && outputHeight == picture.height()) {
        libyuv::I420Copy(in.plane(0).data, in.plane(0).stride, in.plane(1).data, in.plane(1).stride, in.plane(2).data,
                         in.plane(2).stride, frame.plane(0).data, frame.plane(0).stride, frame.plane(1).data,
                         frame.plane(1).stride, frame.plane(2).data, frame.plane(2).stride, outputWidth, outputHeight);
        return frame;
    }
    libyuv::I420Scale(in.plane(0).data, in.plane(0).stride, in.plane(1).data, in.plane(1).stride, in.plane(2).data,
                      in.plane(2).stride, in.width(), in.height(), frame.plane(0).data, frame.plane(0).stride,
                      frame.plane(1).data, frame.plane(1).stride, frame.plane(2).data, frame.plane(2).stride,
                      outputWidth, outputHeight, libyuv::kFilterBilinear);
    return frame;
}

// The whole 2 x 2 blocks that `rect` touches, inside the picture. A lone last column or row of
// an odd side takes the block before it too, since a 4:2:0 view needs two of each.
PictureRect blockAligned(const PictureRect& rect, std::int32_t width, std::int32_t height) {
    const auto inside = rect.clipped(width, height);
    if (inside.isEmpty()) return {};
    std::int32_t x0 = inside.x & ~1, y0 = inside.y & ~1;
    const std::int32_t x1 = std::min(width, (inside.x + inside.width + 1) & ~1);
    const std::int32_t y1 = std::min(height, (inside.y + inside.height + 1) & ~1);
    if (x1 - x0 < 2) x0 = (x1 - 2) & ~1;
    if (y1 - y0 < 2) y0 = (y1 - 2) & ~1;
    return {x0, y0, x1 - x0, y1 - y0};
}

// The plane from byte `column` of row `row` on.
PixelBuffer::Plane at(const PixelBuffer::Plane& plane, std::int32_t column, std::int32_t row) {
    return {plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride + column, plane.stride};
}

}  // namespace

PictureRect PictureRect::clipped(std::int32_t pictureWidth, std::int32_t pictureHeight) const {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, pictureWidth);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, pictureHeight);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
            static_cast<std::int32_t>(y1 - y0)};
}

PixelBuffer convertCapturedPicture(const PixelBuffer& bgra, std::int32_t outputWidth, std::int32_t outputHeight,
                                   PixelBuffer& fullSize) {
    const std::int32_t width = bgra.width();
    const std::int32_t height = bgra.height();
    if (outputWidth == width && outputHeight == height) {
        auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, outputWidth, outputHeight);
        if (!transport::convertBGRAToBT709(bgra, frame)) return {};
        return frame;
    }
    if (fullSize.width() != width || fullSize.height() != height) {
        fullSize = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    }
    if (!transport::convertBGRAToBT709(bgra, fullSize)) return {};
    return copyOrScale(fullSize, outputWidth, outputHeight);
}

bool ChangedAreaConverter::update(const PixelBuffer& bgra, const std::vector<PictureRect>& changed) {
    const std::int32_t width = bgra.width();
    const std::int32_t height = bgra.height();
    if (picture_.width() != width || picture_.height() != height) {
        picture_ = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
        if (transport::convertBGRAToBT709(bgra, picture_)) return true;
        picture_ = {};
        return false;
    }
    if (bgra.format() != PixelBuffer::Format::bgra || !bgra.isReadable()) return false;
    for (const auto& rect : changed) {
        const auto block = blockAligned(rect, width, height);
        if (block.isEmpty()) continue;
        const std::int32_t cx = block.x / 2, cy = block.y / 2;
        const auto source = PixelBuffer::wrap(PixelBuffer::Format::bgra, block.width, block.height,
                                              {at(bgra.plane(0), 4 * block.x, block.y), {}, {}}, nullptr);
        auto target = PixelBuffer::wrap(PixelBuffer::Format::i420, block.width, block.height,
                                        {at(picture_.plane(0), block.x, block.y), at(picture_.plane(1), cx, cy),
                                         at(picture_.plane(2), cx, cy)},
                                        nullptr);
        if (!transport::convertBGRAToBT709(source, target)) return false;
    }
    return true;
}

PixelBuffer ChangedAreaConverter::frame(std::int32_t outputWidth, std::int32_t outputHeight) const {
    if (picture_.width() == 0) return {};
    return copyOrScale(picture_, outputWidth, outputHeight);
}

}  // namespace velto::host
