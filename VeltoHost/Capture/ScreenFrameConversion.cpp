#include "VeltoHost/Capture/ScreenFrameConversion.h"

#include <libyuv/scale.h>

#include "VeltoTransport/Media/ScreenColour.h"

namespace velto::host {

transport::PixelBuffer convertCapturedPicture(const transport::PixelBuffer& bgra, std::int32_t outputWidth,
                                              std::int32_t outputHeight, transport::PixelBuffer& fullSize) {
    using transport::PixelBuffer;
    const std::int32_t width = bgra.width();
    const std::int32_t height = bgra.height();
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::i420, outputWidth, outputHeight);
    if (outputWidth == width && outputHeight == height) {
        if (!transport::convertBGRAToBT709(bgra, frame)) return {};
        return frame;
    }
    if (fullSize.width() != width || fullSize.height() != height) {
        fullSize = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
    }
    if (!transport::convertBGRAToBT709(bgra, fullSize)) return {};
    libyuv::I420Scale(fullSize.plane(0).data, fullSize.plane(0).stride, fullSize.plane(1).data,
                      fullSize.plane(1).stride, fullSize.plane(2).data, fullSize.plane(2).stride, width, height,
                      frame.plane(0).data, frame.plane(0).stride, frame.plane(1).data, frame.plane(1).stride,
                      frame.plane(2).data, frame.plane(2).stride, outputWidth, outputHeight, libyuv::kFilterBilinear);
    return frame;
}

}  // namespace velto::host
